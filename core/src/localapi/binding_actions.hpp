#pragma once
// Binding and cloud-bind actions of the local API: "hub.cloud_bind",
// "hub.bindings_list", "hub.binding_rename", "hub.binding_activate" and
// "device.register". A page may rename or activate only bindings of its own
// origin (the one its token was checked against).
#include "bindings/bindings.hpp"
#include "localapi/handler.hpp"

namespace plenwarth {

Response handle_cloud_bind(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx& ctx);
Response handle_bindings_list(const std::shared_ptr<HubState>& state, const Request& req,
                              const RequestCtx& ctx);
Response handle_binding_rename(const std::shared_ptr<HubState>& state, const Request& req,
                               const RequestCtx& ctx);
Response handle_binding_activate(const std::shared_ptr<HubState>& state, const Request& req,
                                 const RequestCtx& ctx);
Response handle_register(const std::shared_ptr<HubState>& state, const Request& req,
                         const RequestCtx& ctx);

// One roster entry as "hub.bindings_list" shows it.
nlohmann::json binding_view(const BindingEntry& e);

}  // namespace plenwarth
