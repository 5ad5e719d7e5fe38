#pragma once
// GIFs from GIPHY, only once the person stored a GIPHY key: the search behind the picker's
// `gif_search` command and the `send_gif` tool, which attaches one of the first results to
// the companion's reply of the running turn.
//
// Thread safety: the search shares nothing; the attachment goes through the chat store's
// lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/attachments.h"
#include "app/extension/tools.h"
#include "app/core/result.h"
#include "app/core/shared_json.h"
#include "app/http/http.h"
#include "app/ipc/call.h"
#include "app/settings/credentials.h"
#include "app/tools/dispatch.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::chat {

struct Chat;

// Where GIPHY's API answers; managed state of the program.
struct GifService {
  std::string api_base = "https://api.giphy.com";
  std::chrono::milliseconds timeout{12'000};
  // Where the key ("gif-giphy") is stored; without a store there is none.
  settings::Credentials credentials;
  // Set only by tests; the client otherwise keeps the library's defaults.
  http::HttpTestSeam test;
};

// The key from the credential store ("gif-giphy"), none when absent or unreadable.
std::optional<std::string> stored_giphy_key(const settings::Credentials& credentials);

// Up to 24 GIFs in GIPHY's order, or the failure's sentence (which never holds the key).
Task<Result<std::vector<GifRecord>>> search_giphy(const GifService& service, std::string query);
// The entry at `seed` modulo min(size, 5); none for an empty list.
std::optional<GifRecord> pick_gif(const std::vector<GifRecord>& gifs, std::uint64_t seed);

SharedJson send_gif_tool_definition();
// A GIF shows at once: an answer without text after it ends the turn quietly.
extension::ToolTraits send_gif_tool_traits();
// Adds `send_gif` owned by `family` when a key is stored; leaves the list unchanged otherwise.
void gif_tool_definition(tools::ToolList& list, const GifService& service,
                         const extension::ToolFamily* family = nullptr);

// Stores the GIF under `quonvelli_gif` of the thread's latest assistant message of the run.
Result<void> attach_gif_to_reply(Chat& chat, std::string_view thread_key, std::string_view run_id,
                                 const GifRecord& gif);

// `seed` gives the pick's number (the nanoseconds of the wall clock in the program).
tools::ToolExecutor send_gif_executor(std::shared_ptr<Chat> chat, std::shared_ptr<const GifService> service,
                                      std::function<std::uint64_t()> seed);
// `send_gif` as a family: offered to the desktop chat's and the rooms' turns while a key is
// stored.
std::unique_ptr<extension::ToolFamily> gif_tool_family(std::shared_ptr<Chat> chat,
                                                       std::shared_ptr<const GifService> service,
                                                       std::function<std::uint64_t()> seed);

// `gif_search` {query}: the island and the workspace only.
void register_gif_commands(ipc::CommandRegistry& registry);

}  // namespace qv::chat
