#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

Runtime::Runtime(Result<SharedStore> opened)
    : store_(opened ? std::variant<SharedStore, std::string>(std::move(*opened))
                    : std::variant<SharedStore, std::string>(std::move(opened).error().message)) {}

std::optional<std::string> Runtime::failure() const {
  std::lock_guard lock(mutex_);
  if (const auto* text = std::get_if<std::string>(&store_)) return *text;
  return std::nullopt;
}

Result<void> Runtime::with_store(const std::function<Result<void>(SharedStore&)>& work) {
  std::lock_guard lock(mutex_);
  if (const auto* text = std::get_if<std::string>(&store_)) return fail(*text);
  return work(std::get<SharedStore>(store_));
}

}  // namespace qv::shared_memory
