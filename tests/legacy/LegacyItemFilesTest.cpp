// Captures and restores on real files: attributes set and read by setfattr/getfattr, the bounds through an
// injected attribute backend (ext4 holds neither 16 MiB values nor 128 MiB per item), the carriage file, and
// the identity checks that keep a restore off a swapped object.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "LegacyTestSupport.h"
#include "legacy/ItemFiles.h"
#include "platform/Xattr.h"

namespace quillet::legacy {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using testing::finderInfo;

class LegacyItemFilesTest : public testing::LegacyHomeTest {
 protected:
  void TearDown() override { setEngineCalls({}); }
  FinderItemSnapshotter snapshotter{static_cast<std::uint32_t>(::geteuid())};
};

TEST_F(LegacyItemFilesTest, CaptureReadsWhatSetfattrWroteAndOnlyTheUserNamespace) {
  const std::string file = (desktop() / "a.txt").string();
  std::ofstream(file) << "abc";
  testing::setfattrHex(file, "zeta", Bytes{0, 1, 2});
  testing::setfattrHex(file, kFinderInfoName, finderInfo(kCustomIconBit));
  ASSERT_TRUE(testing::runCommand("setfattr -n user.empty " + testing::shellQuote(file)));
  const CapturedItem item = snapshotter.capture(file);
  ASSERT_EQ(item.xattrs.size(), 3u);
  EXPECT_EQ(item.xattrs[0].name, kFinderInfoName);
  EXPECT_EQ(item.xattrs[1].name, "empty");
  EXPECT_TRUE(item.xattrs[1].data.empty());
  EXPECT_EQ(item.xattrs[2].data, (Bytes{0, 1, 2}));
  EXPECT_TRUE(item.hasCustomIconFlag());
  EXPECT_EQ(item.identity.size, 3);
  EXPECT_EQ(item.identity.fileType, static_cast<std::uint32_t>(S_IFREG));
  EXPECT_EQ(item.identity.owner, ::geteuid());

  // Non-UTF-8 names are dropped without stopping the capture.
  ASSERT_TRUE(testing::runCommand("setfattr -n $'user.bad\\xff' -v 1 " + testing::shellQuote(file) + " 2>/dev/null || "
                                  "python3 -c 'import os,sys; os.setxattr(sys.argv[1], b\"user.bad\\xff\", b\"1\")' " +
                                  testing::shellQuote(file)));
  EXPECT_EQ(snapshotter.capture(file).xattrs.size(), 3u);
}

// The snapshot reads the attributes through the descriptor it opened (a failing descriptor read fails the
// capture, naming the item), and by path where the item cannot be opened (its flags then read as none).
TEST_F(LegacyItemFilesTest, CaptureReadsAttributesThroughTheOpenItemOrElseByPath) {
  const std::string file = (desktop() / "a.txt").string();
  std::ofstream(file) << "abc";
  testing::setfattrHex(file, kFinderInfoName, finderInfo(kCustomIconBit));
  testing::setfattrHex(file, "own", Bytes{7, 8});

  EngineCalls failingRead;
  failingRead.fgetxattr = [](int, const char*, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  setEngineCalls(failingRead);
  try {
    snapshotter.capture(file);
    ADD_FAILURE() << "a failing read through the descriptor went unnoticed";
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.kind(), CleanupError::Kind::filesystem);
    EXPECT_EQ(error.second(), "getxattr");
    EXPECT_EQ(error.errorNumber(), EIO);
    EXPECT_EQ(error.path(), file);
  }

  EngineCalls unopenable;
  unopenable.openat = [file](int directory, const char* path, int flags, mode_t mode) {
    if (path == file) {
      errno = EACCES;
      return -1;
    }
    return ::openat(directory, path, flags, mode);
  };
  unopenable.flistxattr = [](int, char*, size_t) -> ssize_t {
    errno = EBADF;
    return -1;
  };
  setEngineCalls(unopenable);
  const CapturedItem item = snapshotter.capture(file);
  ASSERT_EQ(item.xattrs.size(), 2u);
  EXPECT_EQ(item.xattrs[0].name, kFinderInfoName);
  EXPECT_EQ(item.xattrs[1].data, (Bytes{7, 8}));
  EXPECT_EQ(item.identity.flags, 0u);
  EXPECT_TRUE(item.hasCustomIconFlag());
}

TEST_F(LegacyItemFilesTest, CaptureRefusesLinksSpecialFilesAndMissingItems) {
  const fs::path target = desktop() / "t";
  std::ofstream(target) << "t";
  fs::create_symlink(target, desktop() / "link");
  ASSERT_EQ(::mkfifo((desktop() / "fifo").c_str(), 0600), 0);
  const auto kindOf = [&](const fs::path& path) {
    try {
      snapshotter.capture(path.string());
      return std::optional<CleanupError::Kind>();
    } catch (const CleanupError& error) {
      return std::optional<CleanupError::Kind>(error.kind());
    }
  };
  EXPECT_EQ(kindOf(desktop() / "link"), CleanupError::Kind::unsupportedItem);
  EXPECT_EQ(kindOf(desktop() / "fifo"), CleanupError::Kind::unsupportedItem);
  EXPECT_EQ(kindOf(desktop() / "none"), CleanupError::Kind::missing);
  EXPECT_FALSE(kindOf(target).has_value());
}

// A backend that reports attributes of any size without holding them. Into a buffer large enough it writes a
// value's first bytes, each the value's index; with kernelRanges a buffer too small for a listing or a value gets
// ERANGE (as the kernel answers), without it the size is reported whatever the buffer.
struct FakeAttributes {
  std::vector<std::pair<std::string, std::int64_t>> values;
  int growAt = -1;  // the value that is one byte longer at every read into a buffer than its size query said
  bool kernelRanges = false;
  void install() {
    EngineCalls calls;
    calls.listxattr = [this](const char*, char* list, size_t size) -> ssize_t {
      std::string names;
      for (const auto& [name, length] : values) names += "user." + name + '\0';
      if (list && kernelRanges && size < names.size()) {
        errno = ERANGE;
        return -1;
      }
      if (list && size >= names.size()) std::memcpy(list, names.data(), names.size());
      return static_cast<ssize_t>(names.size());
    };
    calls.flistxattr = [list = calls.listxattr](int, char* buffer, size_t size) { return list("", buffer, size); };
    calls.getxattr = [this](const char*, const char* name, void* value, size_t size) -> ssize_t {
      for (std::size_t i = 0; i < values.size(); ++i) {
        if ("user." + values[i].first != name) continue;
        if (!value) return static_cast<ssize_t>(values[i].second);
        const std::int64_t length = values[i].second + (static_cast<int>(i) == growAt ? 1 : 0);
        if (kernelRanges && static_cast<std::int64_t>(size) < length) {
          errno = ERANGE;
          return -1;
        }
        if (!kernelRanges && static_cast<int>(i) == growAt) return values[i].second - 1;
        std::memset(value, static_cast<int>(i), std::min<std::size_t>(size, std::min<std::int64_t>(length, 1 << 20)));
        return static_cast<ssize_t>(length);
      }
      errno = ENODATA;
      return -1;
    };
    calls.fgetxattr = [get = calls.getxattr](int, const char* name, void* value, size_t size) {
      return get("", name, value, size);
    };
    setEngineCalls(calls);
  }
};

// The attributes of "/x", read by path or through a descriptor of it (the fake answers both alike).
std::vector<CapturedXattr> captureFake(bool byDescriptor) {
  return byDescriptor ? captureExtendedAttributes(7, "/x") : captureExtendedAttributes("/x");
}

// Values read in one call and values sized first (past what a single read takes) come out whole and in name
// order, through a backend that answers a small buffer with ERANGE and through one that reports sizes, by path
// and through a descriptor.
TEST_F(LegacyItemFilesTest, AttributeValuesReadWholeWhateverTheirSize) {
  for (const bool byDescriptor : {false, true}) {
    SCOPED_TRACE(byDescriptor ? "through a descriptor" : "by path");
    const auto single = static_cast<std::int64_t>(kSingleReadAttributeBytes);
    for (const bool kernelRanges : {true, false}) {
      FakeAttributes fake{{{"small", 5}, {"edge", single}, {"large", single + 1}, {"empty", 0}, {"big", 300000}}};
      fake.kernelRanges = kernelRanges;
      fake.install();
      const auto captured = captureFake(byDescriptor);
      const std::vector<std::string> order = {"big", "edge", "empty", "large", "small"};
      ASSERT_EQ(captured.size(), order.size()) << kernelRanges;
      for (std::size_t k = 0; k < order.size(); ++k) {
        EXPECT_EQ(captured[k].name, order[k]) << kernelRanges;
        std::size_t index = 0;
        while (fake.values[index].first != order[k]) ++index;
        const Bytes expected(static_cast<std::size_t>(fake.values[index].second), static_cast<std::uint8_t>(index));
        EXPECT_EQ(captured[k].data, expected) << order[k] << " " << kernelRanges;
      }
    }
    // A listing that does not fit one read is sized first too.
    std::vector<std::pair<std::string, std::int64_t>> many;
    for (int i = 0; i < 40; ++i) many.push_back({std::string(200, 'n') + std::to_string(1000 + i), 1});
    FakeAttributes longList{many};
    longList.kernelRanges = true;
    longList.install();
    EXPECT_EQ(captureFake(byDescriptor).size(), many.size());
  }
}

// Reads sized by an expected list (an earlier capture's) return the item's values whatever the list says: a value
// that grew past its expected size, one that shrank, an expected size of zero for a value that has bytes, names
// the list lacks and names only the list has. A large value of the expected size is read in one call.
TEST_F(LegacyItemFilesTest, ReadsSizedByAnExpectedListReturnTheItemsOwnValues) {
  const auto single = static_cast<std::int64_t>(kSingleReadAttributeBytes);
  const auto sized = [](std::vector<std::pair<std::string, std::int64_t>> list) {
    std::vector<CapturedXattr> expected;
    for (const auto& [name, length] : list) expected.push_back({name, Bytes(static_cast<std::size_t>(length), 9)});
    return expected;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::int64_t>> expected;  // sorted by name, as a capture's
  };
  const Case cases[] = {
      {"the same sizes", {{"big", 300000}, {"edge", single}, {"empty", 0}, {"large", single + 1}, {"small", 5}}},
      {"every value grew", {{"big", 299999}, {"edge", 1}, {"large", single}, {"small", 4}}},
      {"every value shrank", {{"big", 300001}, {"edge", single + 7}, {"empty", 3}, {"large", 2 * single}, {"small", 6}}},
      {"zero for values with bytes", {{"big", 0}, {"edge", 0}, {"large", 0}, {"small", 0}}},
      {"other names", {{"a", 1}, {"bigger", 300000}, {"eda", single}, {"smaller", 5}, {"zz", 2}}},
      {"nothing expected", {}},
  };
  for (const bool kernelRanges : {true, false}) {
    for (const Case& c : cases) {
      FakeAttributes fake{{{"small", 5}, {"edge", single}, {"large", single + 1}, {"empty", 0}, {"big", 300000}}};
      fake.kernelRanges = kernelRanges;
      fake.install();
      const std::vector<CapturedXattr> plain = captureExtendedAttributes(7, "/x");
      ASSERT_EQ(plain.size(), 5u);
      EXPECT_EQ(captureExtendedAttributes(7, "/x", sized(c.expected)), plain) << c.what << " " << kernelRanges;
    }
  }
  // The read of a large value of the size expected is one call; without an expected size it is sized first.
  for (const bool hinted : {false, true}) {
    FakeAttributes fake{{{"big", 300000}}};
    fake.kernelRanges = true;
    fake.install();
    EngineCalls counting = engineCalls();
    int reads = 0;
    counting.fgetxattr = [&reads, get = counting.fgetxattr](int fd, const char* name, void* value, size_t size) {
      ++reads;
      return get(fd, name, value, size);
    };
    setEngineCalls(counting);
    const std::vector<CapturedXattr> captured =
        hinted ? captureExtendedAttributes(7, "/x", sized({{"big", 300000}})) : captureExtendedAttributes(7, "/x");
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].data, Bytes(300000, 0));
    EXPECT_EQ(reads, hinted ? 1 : 3);
  }
}

TEST_F(LegacyItemFilesTest, AttributeBoundsThroughAnInjectedBackend) {
  for (const bool byDescriptor : {false, true}) {
    SCOPED_TRACE(byDescriptor ? "through a descriptor" : "by path");
    struct Case {
      const char* what;
      std::vector<std::pair<std::string, std::int64_t>> values;
      std::optional<CleanupError::Kind> kind;
      int errorNumber = 0;
    };
    std::vector<std::pair<std::string, std::int64_t>> names256, names257;
    for (int i = 0; i < 257; ++i) (i < 256 ? names256 : names257).push_back({"n" + std::to_string(1000 + i), 1});
    names257.insert(names257.begin(), names256.begin(), names256.end());
    const std::int64_t mib16 = 16'777'216;
    std::vector<std::pair<std::string, std::int64_t>> total128, total128plus;
    for (int i = 0; i < 8; ++i) total128.push_back({"v" + std::to_string(i), mib16});
    total128plus = total128;
    total128plus.push_back({"w", 1});
    const Case cases[] = {
        {"256 names", names256, std::nullopt},
        {"257 names", names257, CleanupError::Kind::unsupportedItem},
        {"16 MiB value", {{"big", mib16}}, std::nullopt},
        {"16 MiB + 1", {{"big", mib16 + 1}}, CleanupError::Kind::filesystem, E2BIG},
        {"128 MiB in all", total128, std::nullopt},
        {"128 MiB + 1", total128plus, CleanupError::Kind::unsupportedItem},
    };
    for (const Case& c : cases) {
      FakeAttributes fake{c.values};
      fake.install();
      errno = 0;  // the error number of an oversized value must not be whatever the thread held
      try {
        const auto captured = captureFake(byDescriptor);
        EXPECT_FALSE(c.kind.has_value()) << c.what;
        EXPECT_EQ(captured.size(), c.values.size()) << c.what;
      } catch (const CleanupError& error) {
        ASSERT_TRUE(c.kind.has_value()) << c.what << ": " << error.what();
        EXPECT_EQ(error.kind(), *c.kind) << c.what;
        if (c.kind == CleanupError::Kind::filesystem) {
          EXPECT_EQ(error.second(), "getxattr");
          EXPECT_EQ(error.errorNumber(), c.errorNumber) << c.what;
        }
      }
    }
    // A value sized first that then reads at another size changed between its two reads.
    const auto single = static_cast<std::int64_t>(kSingleReadAttributeBytes);
    for (const bool kernelRanges : {true, false}) {
      FakeAttributes growing{{{"a", 3}, {"b", 2 * single}}, 1, kernelRanges};
      growing.install();
      try {
        captureFake(byDescriptor);
        ADD_FAILURE() << kernelRanges;
      } catch (const CleanupError& error) {
        EXPECT_EQ(error.kind(), CleanupError::Kind::changedExternally) << kernelRanges;
      }
    }
  }
}

TEST_F(LegacyItemFilesTest, CarrierCaptureBoundsAndOwner) {
  const fs::path folder = desktop() / "F";
  fs::create_directories(folder);
  EXPECT_FALSE(captureIconFile(folder.string(), ::geteuid()).has_value());
  const fs::path carrier = folder / kIconCarrierName;
  // Empty, small and exactly at the limit: every byte is read, nothing more.
  std::ofstream(carrier, std::ios::binary) << "";
  EXPECT_TRUE(captureIconFile(folder.string(), ::geteuid())->data.empty());
  std::ofstream(carrier, std::ios::binary) << "icns";
  EXPECT_EQ(captureIconFile(folder.string(), ::geteuid())->data, (Bytes{'i', 'c', 'n', 's'}));
  std::ofstream(carrier, std::ios::binary) << std::string(1'048'576, 'x');
  EXPECT_EQ(captureIconFile(folder.string(), ::geteuid())->data.size(), 1'048'576u);
  std::ofstream(carrier, std::ios::binary | std::ios::app) << "y";
  EXPECT_THROW(captureIconFile(folder.string(), ::geteuid()), CleanupError);
  fs::remove(carrier);
  std::ofstream(carrier) << "";
  EXPECT_THROW(captureIconFile(folder.string(), ::geteuid() + 1), CleanupError) << "owned by another user";
  fs::remove(carrier);
  fs::create_symlink("/etc/passwd", carrier);
  try {
    captureIconFile(folder.string(), ::geteuid());
    ADD_FAILURE();
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.kind(), CleanupError::Kind::iconCarrierRemains);
    EXPECT_EQ(error.path(), folder.string());
  }
}

TEST_F(LegacyItemFilesTest, AttributeRestoreRefusesASwappedItem) {
  const std::string file = testing::makeLegacyFile(desktop() / "f", 1);
  const CapturedItem pre = snapshotter.capture(file);
  ASSERT_TRUE(testing::seamFinderRemoval(file));
  const CapturedItem post = snapshotter.capture(file);
  // Another file takes the path between the capture and the restore.
  fs::rename(file, desktop() / "moved");
  std::ofstream(file) << "someone else's";
  try {
    restoreExtendedAttributes(pre.xattrs, post.xattrs, file, pre.identity);
    ADD_FAILURE() << "the swapped file received the preimage's attributes";
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.kind(), CleanupError::Kind::changedExternally);
  }
  EXPECT_TRUE(platform::xattr::list(file).empty()) << "nothing may be written onto the newcomer";
  // The original, back in place, is restored byte for byte (checked with getfattr).
  fs::rename(desktop() / "moved", file);
  restoreExtendedAttributes(pre.xattrs, post.xattrs, file, pre.identity);
  for (const CapturedXattr& attribute : pre.xattrs) EXPECT_EQ(testing::getfattrValue(file, attribute.name), attribute.data);
  fs::remove(file);
  fs::create_symlink("/etc/hostname", file);
  try {
    restoreExtendedAttributes(pre.xattrs, {}, file, pre.identity);
    ADD_FAILURE();
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.second(), "open target");
  }
}

TEST_F(LegacyItemFilesTest, CarrierRestoreRecreatesRewritesAndRemoves) {
  const std::string folder = testing::makeLegacyFolder(desktop() / "D", 3);
  const CapturedItem pre = snapshotter.capture(folder);
  ASSERT_TRUE(pre.iconFile.has_value());
  const fs::path carrier = fs::path(folder) / kIconCarrierName;

  // Missing: recreated with its bytes, attributes and mode.
  fs::remove(carrier);
  restoreIconCarriageFile(pre.iconFile, std::nullopt, folder, pre.identity);
  EXPECT_TRUE(CapturedItem::matchesRestored(pre, snapshotter.capture(folder)));
  EXPECT_EQ(testing::getfattrValue(carrier.string(), kResourceForkName), *findXattr(pre.iconFile->xattrs, kResourceForkName));

  // Present but different (longer): rewritten in place to exactly the desired length. (The recreated file is
  // the baseline now: a rewrite needs the desired and current carriers to be one file.)
  const CapturedItem base = snapshotter.capture(folder);
  std::ofstream(carrier, std::ios::binary | std::ios::trunc) << "longer than before";
  platform::xattr::set(carrier.string(), "extra", Bytes{1});
  const CapturedItem changed = snapshotter.capture(folder);
  EXPECT_THROW(restoreIconCarriageFile(pre.iconFile, changed.iconFile, folder, pre.identity), CleanupError)
      << "the preimage's carrier is another file than the one present";
  restoreIconCarriageFile(base.iconFile, changed.iconFile, folder, pre.identity);
  const CapturedItem rewritten = snapshotter.capture(folder);
  EXPECT_EQ(rewritten.iconFile->identity.inode, changed.iconFile->identity.inode);
  EXPECT_EQ(rewritten.iconFile, base.iconFile) << "same inode, bytes, size and attributes";

  // Desired absent: removed.
  restoreIconCarriageFile(std::nullopt, rewritten.iconFile, folder, pre.identity);
  EXPECT_FALSE(fs::exists(carrier));

  // A foreign entry of that name stops a recreate without being touched.
  fs::create_directory(carrier);
  try {
    restoreIconCarriageFile(pre.iconFile, std::nullopt, folder, pre.identity);
    ADD_FAILURE();
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.second(), "recreate Icon carriage file");
  }
  EXPECT_TRUE(fs::is_directory(carrier));
  fs::remove(carrier);

  // A write failure leaves no half-made carrier.
  EngineCalls failing;
  failing.write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  CapturedIconFile withBytes = *pre.iconFile;
  withBytes.data = {'a'};
  setEngineCalls(failing);
  try {
    restoreIconCarriageFile(withBytes, std::nullopt, folder, pre.identity);
    ADD_FAILURE();
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.second(), "write");
    EXPECT_EQ(error.errorNumber(), ENOSPC);
  }
  setEngineCalls({});
  EXPECT_FALSE(fs::exists(carrier));

  // A folder replaced by another of the same path: nothing inside either changes.
  fs::rename(folder, desktop() / "old");
  fs::create_directory(folder);
  try {
    restoreIconCarriageFile(pre.iconFile, std::nullopt, folder, pre.identity);
    ADD_FAILURE();
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.kind(), CleanupError::Kind::changedExternally);
  }
  EXPECT_FALSE(fs::exists(carrier));
}

TEST_F(LegacyItemFilesTest, CarrierRemovalOnlyOfTheCapturedLegacyCarrier) {
  const std::string folder = testing::makeLegacyFolder(desktop() / "D", 4);
  const CapturedItem pre = snapshotter.capture(folder);
  CapturedIconFile altered = *pre.iconFile;
  altered.data = {'x'};
  altered.identity.size = 1;
  EXPECT_THROW(removeIconCarrier(folder, pre.identity, altered, ::geteuid()), CleanupError);
  platform::xattr::set((fs::path(folder) / kIconCarrierName).string(), "late", Bytes{1});
  try {
    removeIconCarrier(folder, pre.identity, *pre.iconFile, ::geteuid());
    ADD_FAILURE();
  } catch (const CleanupError& error) {
    EXPECT_EQ(error.kind(), CleanupError::Kind::changedExternally);
  }
  EXPECT_TRUE(fs::exists(fs::path(folder) / kIconCarrierName));
  platform::xattr::remove((fs::path(folder) / kIconCarrierName).string(), "late");
  removeIconCarrier(folder, pre.identity, *pre.iconFile, ::geteuid());
  EXPECT_FALSE(fs::exists(fs::path(folder) / kIconCarrierName));
}

}  // namespace
}  // namespace quillet::legacy
