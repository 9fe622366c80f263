#pragma once
// Unprivileged accounts made by the tests (useradd --system) and the argv prefix that runs a program as one of
// them (setpriv). Needs root; each test process makes accounts of its own and removes them when it ends
// (tests/support/ScopedAccounts.h).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ScopedAccounts.h"

namespace quillet::testing {

struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct TestAccounts {
  gid_t adminGroup = 0;   // "quillet-xpc-admins-<process id>"
  TestAccount admin;      // member of the admin group
  TestAccount outsider;   // in no group of ours

  // The accounts of this process, made on first use and removed when the process ends. Their names carry the
  // process id: test processes side by side neither share nor remove each other's. Throws std::runtime_error
  // when an account cannot be made.
  static TestAccounts ensure() {
    static testsupport::ScopedAccounts guard;
    static const TestAccounts made = [] {
      const std::string suffix = "-" + std::to_string(::getpid());
      TestAccounts accounts;
      accounts.adminGroup = ensureGroup(guard, "quillet-xpc-admins" + suffix);
      accounts.admin = ensureUser(guard, "quillet-xpc-admin" + suffix, "quillet-xpc-admins" + suffix);
      accounts.outsider = ensureUser(guard, "quillet-xpc-outsider" + suffix, "");
      return accounts;
    }();
    return made;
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

  static gid_t ensureGroup(testsupport::ScopedAccounts& guard, const std::string& name) {
    guard.group(name);
    if (!groupId(name)) {
      const auto [status, output] = testsupport::ScopedAccounts::run("groupadd --system " + name);
      if (status != 0 && !groupId(name)) throw std::runtime_error("cannot create the group " + name + ": " + output);
    }
    if (auto id = groupId(name)) return *id;
    throw std::runtime_error("cannot create the group " + name);
  }

  static TestAccount ensureUser(testsupport::ScopedAccounts& guard, const std::string& name,
                                const std::string& supplementaryGroup) {
    guard.user(name);
    guard.group(name);
    if (::getpwnam(name.c_str()) == nullptr) {
      const std::string groups = supplementaryGroup.empty() ? "" : " -G " + supplementaryGroup;
      const auto [status, output] = testsupport::ScopedAccounts::run(
          "useradd --system --no-create-home --shell /usr/sbin/nologin --user-group" + groups + " " + name);
      if (status != 0 && ::getpwnam(name.c_str()) == nullptr)
        throw std::runtime_error("cannot create the user " + name + ": " + output);
    }
    if (const passwd* p = ::getpwnam(name.c_str())) return {name, p->pw_uid, p->pw_gid};
    throw std::runtime_error("cannot create the user " + name);
  }
};

}  // namespace quillet::testing
