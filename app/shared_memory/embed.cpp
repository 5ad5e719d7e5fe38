#include "app/shared_memory/embed.h"

namespace qv::shared_memory {

// No embedding worker runs in this build, so no vector can be had.
Task<Result<std::vector<std::vector<float>>>> runtime_embed(Runtime&, std::vector<std::string>,
                                                            std::chrono::milliseconds) {
  co_return fail(std::string(kSemanticModelNotReady));
}

}  // namespace qv::shared_memory
