#pragma once
// The Anthropic messages dialect ("/v1/messages"): system blocks apart from the messages,
// content as typed parts, tool results inside a user message, the provider's own web search.

#include "app/providers/dialect.h"

namespace qv::providers {

class AnthropicDialect final : public Dialect {
 public:
  std::uint8_t id() const override { return kDialectAnthropic; }
  std::string_view name() const override { return "anthropic"; }

  std::string endpoint_url(std::string_view base_url) const override;
  std::optional<OrderedJson> system_message(std::string_view system) const override;
  void put_system_text(std::vector<OrderedJson>& view, std::string_view system) const override;
  OrderedJson user_text(std::string_view text) const override;
  OrderedJson assistant_text(std::string_view text) const override;
  OrderedJson tool_definitions(const Json& tools) const override;
  std::optional<Json> hosted_web_search(const ResolvedEngine& engine) const override;
  OrderedJson turn_body(TurnBodyParts parts) const override;
  OrderedJson question_body(const ResolvedEngine& engine, std::uint32_t max_tokens, std::string_view system,
                            std::string_view user) const override;
  OrderedJson direct_body(DirectBodyParts parts) const override;
  OrderedJson image_part(const EncodedImage& image) const override;
  void place_tool_result_images(std::vector<OrderedJson>& view, std::string_view model) const override;
  std::optional<OrderedJson> tool_result(const ToolResultParts& result, OrderedJson& pending) const override;
  std::optional<OrderedJson> close_tool_results(OrderedJson pending) const override;

  std::optional<OrderedJson> answer_message(const OrderedJson& reply) const override;
  std::string message_text(const OrderedJson& message) const override;
  std::vector<AnswerToolCall> tool_calls(const OrderedJson& message) const override;
  AnswerJudgement judge(const OrderedJson& reply) const override;
  std::string reply_text(const OrderedJson& reply) const override;
  bool truncated(const OrderedJson& reply) const override;
  Result<DirectReply> direct_reply(const OrderedJson& reply) const override;

  std::optional<std::string> stream_text(const OrderedJson& event) const override;
  OrderedJson streamed_reply(std::string text) const override;
  std::string whole_reply_text(const OrderedJson& reply) const override;

  ProviderFailure status_failure(const ResolvedEngine& engine, int status, std::string_view body,
                                 const std::optional<std::string>& retry_after) const override;
  ProviderFailure reply_failure(const ResolvedEngine& engine, std::string_view text) const override;
};

}  // namespace qv::providers
