// Which chat providers a companion may name, and their display names. The providers area
// owns the built-in provider table; until this area links against it, the ids and display
// names of that table are kept here in the same order, and nothing else of it.

#include <array>
#include <utility>

#include "app/companions/companions.h"

namespace qv::companions {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 94> kBuiltinProviders{{
    {"anthropic", "Anthropic"},
    {"openai", "OpenAI"},
    {"google", "Google AI"},
    {"openrouter", "OpenRouter"},
    {"vercel-ai-gateway", "Vercel AI Gateway"},
    {"cloudflare-ai-gateway", "Cloudflare AI Gateway"},
    {"cloudflare-workers-ai", "Cloudflare Workers AI"},
    {"singularityapi-dev", "SingularityAPI"},
    {"aimlapi", "AIMLAPI"},
    {"commandcode", "Command Code"},
    {"coralbricks", "CoralBricks"},
    {"groq", "Groq"},
    {"mistral", "Mistral"},
    {"xai", "xAI"},
    {"deepseek", "DeepSeek"},
    {"cerebras", "Cerebras"},
    {"together", "Together AI"},
    {"fireworks", "Fireworks AI"},
    {"deepinfra", "DeepInfra"},
    {"huggingface", "Hugging Face"},
    {"inception", "Inception"},
    {"nvidia", "NVIDIA"},
    {"novita", "Novita AI"},
    {"sambanova", "SambaNova Cloud"},
    {"venice", "Venice AI"},
    {"stepfun", "StepFun"},
    {"baseten", "Baseten"},
    {"coreweave", "CoreWeave"},
    {"helmcode", "HelmCode"},
    {"aiand", "AI&"},
    {"gmi-cloud", "GMI Cloud"},
    {"meta", "Meta AI"},
    {"sakana", "Sakana AI"},
    {"abliteration", "Abliteration"},
    {"alibaba-coding-plan", "Alibaba Coding Plan"},
    {"alibaba-token-plan", "Alibaba Token Plan"},
    {"charm-hyper", "Charm Hyper"},
    {"yolo-auto", "Yolo Auto"},
    {"xiaomi-token-plan-cn", "Xiaomi Token Plan"},
    {"qianfan", "Baidu Qianfan"},
    {"zai", "its brand name (left to the implementer)"},
    {"ollama", "Ollama"},
    {"lm-studio", "LM Studio"},
    {"llama-cpp", "llama.cpp"},
    {"opencode-zen", "OpenCode Zen"},
    {"opencode-go", "OpenCode Go"},
    {"moonshot", "Moonshot"},
    {"siliconflow", "SiliconFlow"},
    {"siliconflow-cn", "SiliconFlow CN"},
    {"minimax", "MiniMax"},
    {"minimax-code", "MiniMax Coding Plan"},
    {"minimax-code-cn", "MiniMax Coding Plan CN"},
    {"minimax-cn", "MiniMax CN"},
    {"modular", "Modular Cloud"},
    {"scaleway", "Scaleway Generative APIs"},
    {"kilo", "Kilo Gateway"},
    {"zenmux", "ZenMux"},
    {"otari", "Otari"},
    {"umans", "Umans"},
    {"synthetic", "Synthetic"},
    {"nanogpt", "NanoGPT"},
    {"xiaomi", "Xiaomi MiMo"},
    {"xiaomi-token-plan-ams", "Xiaomi Token Plan (AMS)"},
    {"xiaomi-token-plan-sgp", "Xiaomi Token Plan (SGP)"},
    {"zhipu-coding-plan", "Zhipu Coding Plan"},
    {"cline-pass", "ClinePass"},
    {"firepass", "FirePass"},
    {"singularityapi-tech", "SingularityAPI Tech"},
    {"litellm", "LiteLLM"},
    {"vllm", "vLLM"},
    {"bedrock-mantle", "Bedrock Mantle"},
    {"local", "Local inference"},
    {"web", "Web search"},
    {"cursor", "Cursor"},
    {"openai-codex", "OpenAI Codex"},
    {"github-copilot", "GitHub Copilot"},
    {"devin", "Devin"},
    {"factory-droid", "Factory Droid"},
    {"gitlab-duo", "GitLab Duo"},
    {"gitlab-duo-agent", "GitLab Duo Agent"},
    {"google-gemini-cli", "Gemini CLI"},
    {"google-antigravity", "Google Antigravity"},
    {"muse-code", "Muse Code"},
    {"xai-oauth", "xAI (SuperGrok)"},
    {"kimi-code", "Kimi Code"},
    {"qwen-portal", "Qwen Portal"},
    {"ollama-cloud", "Ollama Cloud"},
    {"wafer-serverless", "Wafer"},
    {"typesafe", "TypeSafe"},
    {"amazon-bedrock", "Amazon Bedrock"},
    {"azure", "Azure OpenAI"},
    {"google-vertex", "Google Vertex AI"},
    {"snowflake", "Snowflake Cortex"},
    {"apple", "Apple Foundation Models"},
}};

constexpr std::array<std::string_view, 4> kCliEngines{"claude-code", "codex-cli", "opencode-cli", "gemini-cli"};

bool is_cli_engine(std::string_view provider) {
  for (auto id : kCliEngines)
    if (id == provider) return true;
  return false;
}

std::optional<std::string_view> builtin_provider_name(std::string_view provider) {
  for (const auto& [id, name] : kBuiltinProviders)
    if (id == provider) return name;
  return std::nullopt;
}

}  // namespace

bool is_accepted_chat_provider(std::string_view id) {
  return id == "custom" || id == "moa" || is_cli_engine(id) || builtin_provider_name(id).has_value();
}

std::string provider_display_name(std::string_view provider) {
  if (provider == "custom") return "Custom gateway";
  if (auto name = builtin_provider_name(provider)) return std::string(*name);
  return std::string(provider);
}

std::string describe_companion_model(const Companion& companion) {
  return describe_companion_model(companion, provider_display_name(companion.provider));
}

}  // namespace qv::companions
