#pragma once

#include <cstdint>

#include "platform/process_launcher.h"
#include "support/result.h"

// The runtime's port on the loopback interface, bound by the agent itself and handed to each
// runtime child, so that no other account can take it between two children.
namespace nuvari {

// The listening socket on 127.0.0.1:`port`. A port that another socket holds gives a message that
// names the holder's account (uid and name) and says that AI clients set up for the endpoint would
// reach that account.
Result<UniqueFd> listen_on_runtime_port(std::uint16_t port);

}  // namespace nuvari
