// Delivery through a given OS (the socket table it asks who holds a port):
// internal, never installed; the public calls go through the OS itself.
#pragma once

#include <qor/delivery.h>

namespace qor {

namespace platform {
class Env;
}  // namespace platform

DeliveryResult deliver_to_agent(std::string_view agent_id, std::string_view from_id, std::string_view body,
                                std::vector<std::string>* notes, platform::Env& env);
DeliveryPlan plan_delivery(std::string_view agent_id, bool try_connect, platform::Env& env);

}  // namespace qor
