/*
 * Holds the digest, MAC, random and UUID functions of quillet::platform to answers that come from
 * elsewhere: published vectors written out as hex and, where the tools are installed, sha256sum
 * and python3. The helpers at the top bring those answers in: one turns written hex into bytes,
 * one decides whether a comparison is skipped, one returns what a tool printed. The incremental
 * hasher is checked against a published digest and against the one-shot functions. The tests share
 * no state, so they can run alone or in any order.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace quillet::platform {
namespace {

// Reads two digits at a time in either case: "0aff" gives the bytes 10 and 255. An odd last digit
// is dropped, and a pair that does not begin with a hex digit makes stoi throw.
Bytes fromHex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The name goes into the shell line unquoted, so it must be a plain word, as the literals passed
// here are.
bool toolExists(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command and returns its standard output.
std::string commandOutput(const std::string& command) {
  std::string output;
  // If the pipe cannot be opened the result is empty, and the exit status of the command is
  // dropped, so callers judge a run by its text alone.
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
  }
  return output;
}

TEST(CryptoTest, Sha256MatchesNistVectors) {
  // The third message is 56 bytes long: with the padding byte and the 8-byte length it needs 65,
  // one more than a block, so its padding spills into a second block.
  const struct {
    std::string input;
    std::string digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.digest) << c.input;
    EXPECT_EQ(sha256Hex(ByteView(bytesFromString(c.input))), c.digest) << c.input;
    const Sha256Digest digest = sha256(c.input);
    EXPECT_EQ(Bytes(digest.begin(), digest.end()), fromHex(c.digest));
  }
}

TEST(CryptoTest, OneShotDigestsOnSeveralThreadsAtOnceEachGetTheirOwnDigest) {
  // Every thread hashes the vectors over and over, interleaved with the others: no digest may carry state of
  // another message, of this thread or of another.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(4096, 'a'), "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
  };
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // One slot per thread: no two threads write the same element, so the counters need no lock, and
  // they are read after the joins.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The offset by t puts the threads on different vectors in the same round: in round 0,
        // thread 0 hashes "abc" and thread 3 the 4096 bytes.
        const auto& [input, digest] = vectors[static_cast<std::size_t>(round + t) % vectors.size()];
        if (sha256Hex(input) != digest) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(CryptoTest, IncrementalHashingEqualsOneShotForAnySplit) {
  // One million "a": the long NIST vector, fed in uneven pieces.
  const std::string million(1000000, 'a');
  Sha256Hasher hasher;
  std::size_t position = 0;
  std::size_t piece = 1;
  while (position < million.size()) {
    const std::size_t length = std::min(piece, million.size() - position);
    hasher.update(byteView(std::string_view(million).substr(position, length)));
    position += length;
    // The pieces grow 1, 4, 13, 40, 121 and so on, so their ends fall at changing offsets within
    // the 64-byte blocks. The thirteenth would be 797161 bytes and is cut to the 601426 that
    // remain.
    piece = piece * 3 + 1;
  }
  // An empty update must leave the digest as it was.
  hasher.update(ByteView());
  EXPECT_EQ(sha256HexString(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // After finish the hasher starts a new message.
  hasher.update(byteView("abc"));
  EXPECT_EQ(hasher.finish(), sha256("abc"));
  // Nothing was fed since the last finish, so this is the digest of the empty message and not
  // "abc" again.
  EXPECT_EQ(hasher.finish(), sha256(""));
}

TEST(CryptoTest, DigestTextIsLowerCaseZeroPaddedHex) {
  // The bytes not set here stay zero. 0x0a must print as "0a", not "a", or the text would fall
  // short of 64 digits; the last four digits are bytes 30 and 31.
  Sha256Digest digest{};
  digest[0] = 0x0a;
  digest[1] = 0xff;
  digest[31] = 0x01;
  const std::string text = sha256HexString(digest);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 4), "0aff");
  EXPECT_EQ(text.substr(60), "0001");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hexString(fromHex("00deadBEEF")), "00deadbeef");
  EXPECT_EQ(hexString(ByteView()), "");
}

TEST(CryptoTest, Sha256HexAgreesWithSha256sum) {
  if (!toolExists("sha256sum")) GTEST_SKIP() << "sha256sum (coreutils) is not installed";
  // A writable array, because mkstemp puts the name it chose in place of the X's. It also creates
  // the file, and the name is what the rest of the test uses.
  char pathTemplate[] = "/tmp/quillet-crypto-XXXXXX";
  const int fd = ::mkstemp(pathTemplate);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const Bytes contents = secureRandomBytes(100000);
  // The sizes sit around the block edge: 55 bytes plus 9 of padding fill one block exactly, while
  // 64 bytes leave the padding to a block of its own.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{55}, std::size_t{64}, contents.size()}) {
    {
      // The inner scope closes the stream, so the bytes are in the file before sha256sum opens it.
      std::ofstream out(pathTemplate, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(size));
    }
    const std::string output = commandOutput(std::string("sha256sum ") + pathTemplate);
    // sha256sum prints 64 digits and then the file name, which is cut off here.
    EXPECT_EQ(output.substr(0, 64), sha256Hex(ByteView(contents.data(), size))) << size << " bytes";
  }
  ::unlink(pathTemplate);
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  // The names follow the numbering of the RFC. Its case 5 gives a MAC cut to 128 bits, which the
  // comparison of full digests below could not use.
  const struct {
    std::string name;
    Bytes key;
    Bytes data;
    std::string mac;
  } cases[] = {
      {"case 1", Bytes(20, 0x0b), bytesFromString("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", bytesFromString("Jefe"), bytesFromString("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6 (key longer than a block)", Bytes(131, 0xaa),
       bytesFromString("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", Bytes(131, 0xaa),
       bytesFromString("This is a test using a larger than block-size key and a larger than block-size data. The key "
                       "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    const Sha256Digest mac = hmacSha256(c.key, c.data);
    EXPECT_EQ(hexString(ByteView(mac.data(), mac.size())), c.mac) << c.name;
  }
}

TEST(CryptoTest, HmacWithEmptyKeyOrDataAgreesWithPython) {
  if (!toolExists("python3")) GTEST_SKIP() << "python3 is not installed";
  const struct {
    std::string key;
    std::string data;
  } cases[] = {{"", ""}, {"", "message"}, {"key", ""}};
  // One child computes every case: one line of hex per key/data pair given as arguments.
  std::string command =
      "python3 -c 'import hmac,hashlib,sys; a=sys.argv[1:]; "
      "[print(hmac.new(a[i].encode(), a[i+1].encode(), hashlib.sha256).hexdigest()) for i in range(0,len(a),2)]'";
  // The quotes keep an empty key or message as an argument of its own; without them it would
  // vanish and shift the pairs after it. The values must hold no single quote.
  for (const auto& c : cases) command += " '" + c.key + "' '" + c.data + "'";
  const std::string output = commandOutput(command);
  // Each line is 64 digits and a newline, so three cases make 195 characters. This has to stop the
  // test on short output, since substr throws when it starts past the end.
  ASSERT_EQ(output.size(), std::size(cases) * 65) << output;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Sha256Digest mac = hmacSha256(byteView(cases[i].key), byteView(cases[i].data));
    EXPECT_EQ(sha256HexString(mac), output.substr(i * 65, 64))
        << "key '" << cases[i].key << "' data '" << cases[i].data << "'";
  }
}

TEST(CryptoTest, SecureRandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_TRUE(secureRandomBytes(0).empty());
  const Bytes a = secureRandomBytes(32);
  const Bytes b = secureRandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so a match means the bytes are
  // not random.
  EXPECT_NE(a, b);
  EXPECT_EQ(secureRandomBytes(1 << 20).size(), std::size_t{1} << 20);
}

TEST(CryptoTest, MadeUuidsAreUpperCaseVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = makeUUIDString();
    // Fatal, because the lines below index into the text and rely on its 36 characters.
    ASSERT_TRUE(isUUIDString(uuid)) << uuid;
    // Checked apart from the shape, since isUUIDString takes lower case too.
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth, where the variant bits 10 leave 8, 9, A or B.
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(CryptoTest, IsUuidStringAcceptsOnlyTheCanonicalShape) {
  // The version digit is not part of the shape: a version 1 text and the all-zero one pass. Two of
  // the refused texts have the right length of 36 but a wrong separator, "_" in one and a digit in
  // the other.
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"123E4567E89B12D3A456426614174000", false},
      {"123E4567-E89B-12D3-A456-42661417400", false},
      {"123E4567-E89B-12D3-A456-4266141740000", false},
      {"123E4567-E89B-12D3-A456_426614174000", false},
      {"123E4567-E89B-12D3-A456-42661417400G", false},
      {"{123E4567-E89B-12D3-A456-426614174000", false},
      {"123E45678E89B-12D3-A456-426614174000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUUIDString(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quillet::platform
