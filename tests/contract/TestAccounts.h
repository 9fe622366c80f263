#pragma once
// Unprivileged accounts made by the tests (useradd --system) and the argv prefix that runs a program as one of
// them (setpriv). Needs root; parallel test processes may create the same accounts, so creation is retried
// until the account can be looked up.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testing {

struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct TestAccounts {
  gid_t adminGroup = 0;   // "quillet-xpc-admins"
  TestAccount admin;      // member of the admin group
  TestAccount outsider;   // in no group of ours

  // Creates what is missing. Throws std::runtime_error when an account cannot be made.
  static TestAccounts ensure() {
    TestAccounts accounts;
    accounts.adminGroup = ensureGroup("quillet-xpc-admins");
    accounts.admin = ensureUser("quillet-xpc-admin", "quillet-xpc-admins");
    accounts.outsider = ensureUser("quillet-xpc-outsider", "");
    return accounts;
  }

  // setpriv with the account's user, group and its supplementary groups from the group database.
  static std::vector<std::string> runAs(const TestAccount& account) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.uid), "--regid=" + std::to_string(account.gid),
            "--init-groups"};
  }

 private:
  static std::optional<gid_t> groupId(const std::string& name) {
    if (const group* g = ::getgrnam(name.c_str())) return g->gr_gid;
    return std::nullopt;
  }

  static gid_t ensureGroup(const std::string& name) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (auto id = groupId(name)) return *id;
      (void)std::system(("groupadd --system " + name + " >/dev/null 2>&1").c_str());
      if (auto id = groupId(name)) return *id;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("cannot create the group " + name);
  }

  static TestAccount ensureUser(const std::string& name, const std::string& supplementaryGroup) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (const passwd* p = ::getpwnam(name.c_str())) return {name, p->pw_uid, p->pw_gid};
      const std::string groups = supplementaryGroup.empty() ? "" : " -G " + supplementaryGroup;
      (void)std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin --user-group" + groups + " " +
                         name + " >/dev/null 2>&1")
                            .c_str());
      if (const passwd* p = ::getpwnam(name.c_str())) return {name, p->pw_uid, p->pw_gid};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("cannot create the user " + name);
  }
};

}  // namespace quillet::testing
