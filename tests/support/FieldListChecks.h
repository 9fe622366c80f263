#pragma once
// What the field-list tests of the stored and wire records share: the documents one change away from a record's
// document (what an earlier reader and the list's reader must fail or succeed on alike) and the small generator
// of values each family builds its records from.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace quillet::testing {

// Every document one change away from `document`, at its top level and inside each object up to two levels down:
// each member taken away, nulled, or replaced by a value of each other JSON type; then the object with every
// member of a level taken away or made an array at once (which the reader finds first shows the order in which it
// checks the keys), and a document that is no object at all.
inline std::vector<nlohmann::json> oneChangeAway(const nlohmann::json& document) {
  using json = nlohmann::json;
  static const std::vector<json> replacements = {json(nullptr), json(true), json(-1), json(2.5), json("text"),
                                                 json::array(), json::object(), json(18446744073709551615ULL)};
  std::vector<json> out;
  const std::function<void(const json&, const std::function<json&(json&)>&, int)> walk =
      [&](const json& here, const std::function<json&(json&)>& at, int depth) {
        if (!here.is_object()) return;
        for (auto it = here.begin(); it != here.end(); ++it) {
          const std::string key = it.key();
          json removed = document;
          at(removed).erase(key);
          out.push_back(std::move(removed));
          for (const json& replacement : replacements) {
            json replaced = document;
            at(replaced)[key] = replacement;
            out.push_back(std::move(replaced));
          }
          if (depth < 2) walk(it.value(), [at, key](json& j) -> json& { return at(j)[key]; }, depth + 1);
        }
        json emptied = document;
        at(emptied) = json::object();
        out.push_back(std::move(emptied));
        json arrays = document;
        for (auto& member : at(arrays).items()) member.value() = json::array();
        out.push_back(std::move(arrays));
      };
  walk(document, [](json& j) -> json& { return j; }, 0);
  out.push_back(json::array());
  out.push_back(json("text"));
  return out;
}

// The documents with two members of one object (at the top level or one level down) made arrays at once, for
// every pair: which of the two a reader names first shows the order in which it checks every pair of keys.
inline std::vector<nlohmann::json> twoMembersWrong(const nlohmann::json& document) {
  using json = nlohmann::json;
  std::vector<json> out;
  const auto pairs = [&](const std::function<json&(json&)>& at) {
    json copy = document;
    const json& level = at(copy);
    if (!level.is_object()) return;
    std::vector<std::string> keys;
    for (auto it = level.begin(); it != level.end(); ++it) keys.push_back(it.key());
    for (std::size_t a = 0; a < keys.size(); ++a) {
      for (std::size_t b = a + 1; b < keys.size(); ++b) {
        json changed = document;
        at(changed)[keys[a]] = json::array();
        at(changed)[keys[b]] = json::array();
        out.push_back(std::move(changed));
      }
    }
  };
  pairs([](json& j) -> json& { return j; });
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      const std::string key = it.key();
      if (it.value().is_object()) pairs([key](json& j) -> json& { return j[key]; });
    }
  }
  return out;
}

// Seeded values at the edges a codec can get wrong: integer limits, texts with escapes and multi-byte
// characters, bytes of every value.
class FieldValues {
 public:
  explicit FieldValues(std::uint64_t seed) : random_(seed) {}
  bool chance() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  template <class T>
  T integer() {
    static const std::vector<long double> edges = {0, 1, -1, 127, 255, 65535, 2147483647.0L, -2147483648.0L,
                                                   4294967295.0L, 9007199254740993.0L};
    if (chance()) return chance() ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    const long double edge = edges[below(edges.size())];
    if (edge < static_cast<long double>(std::numeric_limits<T>::min()) ||
        edge > static_cast<long double>(std::numeric_limits<T>::max()))
      return T{};
    return static_cast<T>(edge);
  }
  std::string text() {
    static const std::vector<std::string> texts = {"",  "a", "com.example.App", "Caf\xc3\xa9", "e\xcc\x81",
                                                   "quote \" and \\ back", "tab\tnew\nline", "\x01\x1f",
                                                   "\xf0\x9f\x98\x80 emoji", "/Users/x/Library/Name With Space"};
    return texts[below(texts.size())];
  }
  std::optional<std::string> maybeText() {
    if (chance()) return std::nullopt;
    return text();
  }
  platform::Bytes bytes() {
    platform::Bytes out(below(20));
    for (auto& b : out) b = static_cast<std::uint8_t>(below(256));
    return out;
  }
  template <class T>
  std::vector<T> some(const std::function<T()>& make, std::size_t most = 3) {
    std::vector<T> out;
    for (std::size_t i = below(most + 1); i > 0; --i) out.push_back(make());
    return out;
  }

 private:
  std::mt19937_64 random_;
};

}  // namespace quillet::testing
