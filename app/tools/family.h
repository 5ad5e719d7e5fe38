#pragma once
// A tool family made of two functions: what it offers a turn's list and how it runs a call.
// Most areas' families are this shape; an area with more to hold writes its own class.
//
// Thread safety: the family only reads what it was built with; `offer` and `run` must be
// safe to call from several turns at once.

#include <functional>
#include <memory>
#include <string_view>

#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::tools {

// Adds the definitions, owned by the family it is given, or declines.
using FamilyOffer = std::function<void(ToolList&, const extension::TurnOffer&, const extension::ToolFamily*)>;

// What a successful call's step report shows; empty: the plain report.
using FamilyStep = std::function<std::optional<extension::StepShown>(std::string_view tool, std::string_view result)>;

// `name` must outlive the family (a literal).
std::unique_ptr<extension::ToolFamily> tool_family(std::string_view name, extension::OfferPlace place,
                                                   FamilyOffer offer, ToolExecutor run, FamilyStep step = {});

}  // namespace qv::tools
