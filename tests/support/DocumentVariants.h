#pragma once
// The documents an earlier reader and a field list's reader are compared on, made from one valid document: the
// document itself, every document one change away and with two members wrong (FieldListChecks.h; here also two
// members made true or an empty object at once, so that two lists, two records or a list and a number are wrong
// together too), the same changes inside every record the document holds in its lists (NearDocuments.h
// changedInsideArrays), every number literal of the table (NumberLiterals.h) in place of each integer or real member,
// and the document with each key written twice (CodecTables.h), all as texts.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "support/CodecTables.h"
#include "support/FieldListChecks.h"
#include "support/NearDocuments.h"
#include "support/NumberLiterals.h"

namespace quillet::testing {

// The keys of every number member at any depth of the document, once each.
inline std::vector<std::string> numberKeys(const nlohmann::json& document) {
  std::vector<std::string> keys;
  const std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& value) {
    if (value.is_object()) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.value().is_number() && std::find(keys.begin(), keys.end(), it.key()) == keys.end())
          keys.push_back(it.key());
        walk(it.value());
      }
    } else if (value.is_array()) {
      for (const auto& element : value) walk(element);
    }
  };
  walk(document);
  return keys;
}

// The documents with two members of one object (at the top level or one level down) given `value` at once, for
// every pair.
inline std::vector<nlohmann::json> twoMembersHolding(const nlohmann::json& document, const nlohmann::json& value) {
  std::vector<nlohmann::json> out;
  const auto pairs = [&](const std::function<const nlohmann::json*(const nlohmann::json&)>& level,
                         const std::function<nlohmann::json&(nlohmann::json&)>& at) {
    const nlohmann::json* here = level(document);
    if (!here || !here->is_object()) return;
    std::vector<std::string> keys;
    for (auto it = here->begin(); it != here->end(); ++it) keys.push_back(it.key());
    for (std::size_t a = 0; a < keys.size(); ++a) {
      for (std::size_t b = a + 1; b < keys.size(); ++b) {
        nlohmann::json changed = document;
        at(changed)[keys[a]] = value;
        at(changed)[keys[b]] = value;
        out.push_back(std::move(changed));
      }
    }
  };
  pairs([](const nlohmann::json& j) { return &j; }, [](nlohmann::json& j) -> nlohmann::json& { return j; });
  if (document.is_object()) {
    for (auto it = document.begin(); it != document.end(); ++it) {
      const std::string key = it.key();
      pairs([key](const nlohmann::json& j) { return &j[key]; },
            [key](nlohmann::json& j) -> nlohmann::json& { return j[key]; });
    }
  }
  return out;
}

inline std::vector<std::string> documentVariants(const nlohmann::json& document) {
  std::vector<std::string> out{document.dump()};
  for (const nlohmann::json& changed : oneChangeAway(document)) out.push_back(changed.dump());
  for (const nlohmann::json& changed : twoMembersWrong(document)) out.push_back(changed.dump());
  for (const nlohmann::json& changed : changedInsideArrays(document)) out.push_back(changed.dump());
  for (const nlohmann::json& value : {nlohmann::json(true), nlohmann::json::object()}) {
    for (const nlohmann::json& changed : twoMembersHolding(document, value)) out.push_back(changed.dump());
  }
  const std::string text = document.dump();
  for (const std::string& key : numberKeys(document)) {
    for (const NumberLiteral& literal : numberLiterals()) out.push_back(withNumberAt(text, key, literal.text));
  }
  if (document.is_structured()) {
    for (std::string& repeated : repeatedKeyDocuments(text)) out.push_back(std::move(repeated));
  }
  return out;
}

// Each fixture's text followed by its variants (a text that does not parse stands alone).
inline std::vector<std::string> withVariants(const std::vector<std::string>& fixtures) {
  std::vector<std::string> out;
  for (const std::string& fixture : fixtures) {
    out.push_back(fixture);
    nlohmann::json document;
    try {
      document = platform::json::parse(fixture);
    } catch (const platform::json::DecodeError&) {
      continue;
    }
    for (std::string& variant : documentVariants(document)) out.push_back(std::move(variant));
  }
  return out;
}

}  // namespace quillet::testing
