// Placeholder until the agent's endpoints land.
#include "site/api/agent_api.h"
namespace sorvel::site {
void mountAgentApi(httplib::Server&, Site&) {}
}  // namespace sorvel::site
