#pragma once
// The texts near a record's document that a field-list test runs through the earlier reader and the list's reader
// alike: every document one change away and with two members wrong (FieldListChecks.h), the same changes inside
// every object the document holds in its arrays (the records of a list), each integer field in every form of the
// number table (NumberLiterals.h), and every key written twice (CodecTables.h).
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "support/CodecTables.h"
#include "support/FieldListChecks.h"
#include "support/NumberLiterals.h"

namespace quillet::testing {

// The documents with one object below the top level changed (at most `depth` levels down, an array's element
// counting as one): each of its members taken away, nulled, or replaced by a value of each other JSON type, every
// pair of its members made arrays at once, and the object emptied. With `onlyBelowArrays`, only the objects held in
// an array or inside such an object (changedInsideArrays); without, every object (changedInsideEveryObject).
inline std::vector<nlohmann::json> changedInsideObjects(const nlohmann::json& document, std::size_t depth,
                                                        bool onlyBelowArrays) {
  using json = nlohmann::json;
  static const std::vector<json> replacements = {json(nullptr), json(true), json(-1), json(2.5), json("text"),
                                                 json::array(), json::object(), json(18446744073709551615ULL)};
  std::vector<json> out;
  const std::function<void(const json&, const json::json_pointer&, bool, std::size_t)> walk =
      [&](const json& here, const json::json_pointer& at, bool belowArray, std::size_t level) {
        if (level > depth) return;
        if (here.is_object() && (belowArray || (!onlyBelowArrays && level > 0))) {
          std::vector<std::string> keys;
          for (auto it = here.begin(); it != here.end(); ++it) keys.push_back(it.key());
          for (const std::string& key : keys) {
            json removed = document;
            removed[at].erase(key);
            out.push_back(std::move(removed));
            for (const json& replacement : replacements) {
              json replaced = document;
              replaced[at][key] = replacement;
              out.push_back(std::move(replaced));
            }
          }
          for (std::size_t a = 0; a < keys.size(); ++a) {
            for (std::size_t b = a + 1; b < keys.size(); ++b) {
              json changed = document;
              changed[at][keys[a]] = json::array();
              changed[at][keys[b]] = json::array();
              out.push_back(std::move(changed));
            }
          }
          json emptied = document;
          emptied[at] = json::object();
          out.push_back(std::move(emptied));
        }
        if (here.is_object()) {
          for (auto it = here.begin(); it != here.end(); ++it) walk(it.value(), at / it.key(), belowArray, level + 1);
        } else if (here.is_array()) {
          for (std::size_t i = 0; i < here.size(); ++i) walk(here[i], at / i, true, level + 1);
        }
      };
  walk(document, json::json_pointer(), false, 0);
  return out;
}

// The documents with one object held in an array, or inside such an object, changed (the records of a list).
inline std::vector<nlohmann::json> changedInsideArrays(const nlohmann::json& document, std::size_t depth = 5) {
  return changedInsideObjects(document, depth, true);
}

// The documents with any one object below the top level changed: the records of a list and of a dictionary, and
// the records inside records deeper than oneChangeAway reaches.
inline std::vector<nlohmann::json> changedInsideEveryObject(const nlohmann::json& document, std::size_t depth = 5) {
  return changedInsideObjects(document, depth, false);
}

// `integerKeys` name the integer fields that take each literal, at each of their first `occurrences` places in the
// document's compact text (a key such as "size" may stand in several records of one document).
inline std::vector<std::string> nearDocumentTexts(const nlohmann::json& document,
                                                  const std::vector<std::string>& integerKeys,
                                                  std::size_t occurrences = 3) {
  std::vector<std::string> out;
  for (const nlohmann::json& changed : oneChangeAway(document)) out.push_back(platform::json::encode(changed));
  for (const nlohmann::json& changed : twoMembersWrong(document)) out.push_back(platform::json::encode(changed));
  for (const nlohmann::json& changed : changedInsideArrays(document)) out.push_back(platform::json::encode(changed));
  const std::string text = platform::json::encode(document);
  for (const std::string& key : integerKeys) {
    const std::string marker = "\"" + key + "\":";
    std::size_t at = text.find(marker);
    for (std::size_t n = 0; n < occurrences && at != std::string::npos; ++n, at = text.find(marker, at + 1)) {
      // The text from this occurrence on, with its number replaced; the text before it as it stands.
      const std::string head = text.substr(0, at);
      const std::string tail = text.substr(at);
      for (const NumberLiteral& literal : numberLiterals()) out.push_back(head + withNumberAt(tail, key, literal.text));
    }
  }
  for (std::string& repeated : repeatedKeyDocuments(text)) out.push_back(std::move(repeated));
  return out;
}

}  // namespace quillet::testing
