/*
 * Checks two sets of text helpers against tables of literal cases: conversion between file URLs
 * and paths with the splitting off of last components and extensions, and recognition of
 * lower-case hexadecimal. The strict and lenient readings get the same texts, so a change in one
 * shows against the other. Encoded URLs are read back through the strict parser, so encoder and
 * parser must stay exact inverses.
 */
#include "platform/FileURL.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/LowercaseHex.h"

namespace quillet::platform {
namespace {

// One parser, two readings: the strict one of stored documents and the lenient one of callers that accept a
// path or a URL.
TEST(FileURLTest, StrictAndLenientReadings) {
  struct Case {
    const char* text;
    // std::nullopt means refusal. Besides a broken escape such as %2, the strict reading turns
    // down a raw space or brace and an upper-case scheme.
    std::optional<std::string> strict;
    // A malformed escape is kept as it stands, so /x%2 stays /x%2, and a plain absolute path is
    // taken; a relative path or a foreign host is still refused.
    std::optional<std::string> lenient;
  };
  const std::vector<Case> cases = {
      {"file:///a/b", "/a/b", "/a/b"},
      {"file://localhost/a/b", "/a/b", "/a/b"},
      {"file:///a%20b/%25x", "/a b/%x", "/a b/%x"},
      {"file:///caf%C3%A9", "/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"file:///x%2", std::nullopt, "/x%2"},
      {"file:///x%zz", std::nullopt, "/x%zz"},
      {"file:///a b", std::nullopt, "/a b"},
      {"file:///a{b}", std::nullopt, "/a{b}"},
      {"FILE:///a", std::nullopt, "/a"},
      {"/plain/path", std::nullopt, "/plain/path"},
      {"file://host/a", std::nullopt, std::nullopt},
      {"file://", std::nullopt, std::nullopt},
      {"https://x/y", std::nullopt, std::nullopt},
      {"relative/path", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathFromFileURL(c.text), c.strict) << c.text;
    EXPECT_EQ(filePathFromURLText(c.text), c.lenient) << c.text;
  }
}

TEST(FileURLTest, EncodedPathsReadBack) {
  // The last path holds the lone byte 0xFF, so the round trip must work on bytes and may not
  // demand valid UTF-8.
  for (const std::string path : {"/", "/a b/%x", "/caf\xC3\xA9/\"q\"<>", "/x:y@z;w=1&v", "/tab\there", "/\xFF"}) {
    const std::string url = fileURLString(path);
    EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
    EXPECT_EQ(pathFromFileURL(url), path) << url;
  }
  // A round trip would also pass if both directions shared a wrong escape, so one URL is fixed
  // literally.
  EXPECT_EQ(fileURLString("/a b/%x"), "file:///a%20b/%25x");
}

TEST(FileURLTest, ComponentsAndExtensions) {
  struct Case {
    const char* path;
    const char* last;
    const char* extension;
    const char* lowercased;
  };
  // Only the text after the last dot counts, a leading dot starts no extension, and a trailing
  // slash leaves the last component empty. Lower-casing reaches beyond ASCII.
  const std::vector<Case> cases = {
      {"/a/Picture.PNG", "Picture.PNG", "PNG", "png"},
      {"/a/archive.tar.gz", "archive.tar.gz", "gz", "gz"},
      {"/a/.hidden", ".hidden", "", ""},
      {"/a/noext", "noext", "", ""},
      {"/", "/", "", ""},
      {"/a/dir.APP/", "", "", ""},
      {"name.\xC3\x89T\xC3\x89", "name.\xC3\x89T\xC3\x89", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(lowercasedPathExtension(c.path), c.lowercased) << c.path;
  }
  EXPECT_EQ(deletingPathExtension("Tool.app"), "Tool");
  EXPECT_EQ(deletingPathExtension("a.b.c"), "a.b");
  EXPECT_EQ(deletingPathExtension(".profile"), ".profile");
  EXPECT_EQ(deletingPathExtension("plain"), "plain");
}

TEST(LowercaseHexTest, DigitsAndDigests) {
  const std::string digest(64, 'a');
  EXPECT_FALSE(containsNonLowercaseHexDigit(""));
  EXPECT_FALSE(containsNonLowercaseHexDigit("0123456789abcdef"));
  for (const char* bad : {"A", "g", "0x", " ", "ab\xC3\xA9"})
    EXPECT_TRUE(containsNonLowercaseHexDigit(bad)) << bad;
  // The explicit length keeps the null byte inside the view; a plain C string would end before it.
  EXPECT_TRUE(containsNonLowercaseHexDigit(std::string_view("a\0b", 3)));
  EXPECT_TRUE(isLowercaseHexDigest(digest));
  EXPECT_FALSE(isLowercaseHexDigest(digest.substr(1)));
  EXPECT_FALSE(isLowercaseHexDigest(digest + "a"));
  EXPECT_FALSE(isLowercaseHexDigest(std::string(63, 'a') + "A"));
}

// The check runs many bytes at a time: every byte value at every place of texts of many lengths (whole blocks and
// tails) is found exactly when it is no lower-case hexadecimal digit.
TEST(LowercaseHexTest, EveryByteAtEveryPlaceIsJudgedAlone) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    for (const std::size_t length : {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100}) {
      for (std::size_t at = 0; at < length; ++at) {
        // The filler 7 is itself a digit, so the byte placed at one position alone decides the
        // result.
        std::string text(length, '7');
        text[at] = c;
        ASSERT_EQ(containsNonLowercaseHexDigit(text), !digit) << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
}

}  // namespace
}  // namespace quillet::platform
