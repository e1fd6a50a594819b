// Which images a run carves. The dialog keeps the checks it has always made; the command line
// accepts every image the format's reference decoder reads. Handed down as a value to whatever
// measures, never kept anywhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes/image_kind.h"

enum class RuleSet : uint8_t {
  kDialog,    // four kinds, no greyscale PNG, the 40-byte bitmap header at 4 to 32 bits
  kComplete,  // every variant the reference decoders read, measured exactly
};

// "dialog", "complete": the option's values, the report's and the cluster plan's word.
constexpr const char* RuleSetName(RuleSet rules) {
  return rules == RuleSet::kComplete ? "complete" : "dialog";
}

constexpr std::optional<RuleSet> ParseRuleSet(std::string_view name) {
  if (name == RuleSetName(RuleSet::kDialog)) return RuleSet::kDialog;
  if (name == RuleSetName(RuleSet::kComplete)) return RuleSet::kComplete;
  return std::nullopt;
}

// Whether a rule set carves kind at all: the dialog only the four kinds it always carved.
constexpr bool RuleSetCarves(RuleSet rules, int32_t kind) {
  return rules == RuleSet::kComplete ? IsImageKind(kind) : IsDialogKind(kind);
}
