// The standard components that pages reach as "@component/command".
#include "internal.h"

namespace weft::detail {
namespace {

void answer(Invoke& call, const nlohmann::json& value) {
  call.reply.ok(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

template <class T>
bool fail(Invoke& call, const std::expected<T, std::string>& value) {
  if (value) return false;
  call.reply.err(value.error());
  return true;
}

const nlohmann::json* json_args(const Invoke& call) {
  const auto* json = std::get_if<nlohmann::json>(&call.payload.value);
  return json && json->is_object() ? json : nullptr;
}

nlohmann::json arg_json(const Invoke& call, std::string_view key) {
  const auto* json = json_args(call);
  if (!json) return nullptr;
  auto it = json->find(key);
  return it == json->end() ? nlohmann::json(nullptr) : *it;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, std::string> event_name(const Invoke& call) {
  auto name = arg_text(call, "event");
  if (!name) return name;
  if (!valid_event_name(*name))
    return std::unexpected("invalid event name `" + *name + "`: use letters, digits, '-', '/', ':' and '_'");
  return name;
}

Component event_component() {
  Component c;
  c["subscribe"] = [](App::Impl& app, Invoke& call) {
    auto name = event_name(call);
    if (fail(call, name)) return;
    auto id = arg_opt_u64(call, "handler");
    if (fail(call, id)) return;
    if (!*id) {
      call.reply.err("invalid args `handler` for command `" + call.command + "`: missing required key handler");
      return;
    }
    auto* rec = app.find(call.window.label());
    if (rec) rec->event_listeners[**id] = *name;
    answer(call, **id);
  };
  c["unsubscribe"] = [](App::Impl& app, Invoke& call) {
    auto name = event_name(call);
    if (fail(call, name)) return;
    auto id = arg_opt_u64(call, "eventId");
    if (fail(call, id)) return;
    if (auto* rec = app.find(call.window.label()); rec && *id) {
      auto it = rec->event_listeners.find(**id);
      if (it != rec->event_listeners.end() && it->second == *name) rec->event_listeners.erase(it);
    }
    answer(call, nullptr);
  };
  c["broadcast"] = [](App::Impl& app, Invoke& call) {
    auto name = event_name(call);
    if (fail(call, name)) return;
    deliver_event(app, nullptr, *name, arg_json(call, "payload"));
    answer(call, nullptr);
  };
  c["send_to"] = [](App::Impl& app, Invoke& call) {
    auto name = event_name(call);
    if (fail(call, name)) return;
    auto target = arg_json(call, "target");
    std::string label;
    if (target.is_string()) label = target.get<std::string>();
    else if (target.is_object() && target.contains("label") && target["label"].is_string())
      label = target["label"].get<std::string>();
    else {
      call.reply.err("invalid args `target` for command `" + call.command + "`: expected a label");
      return;
    }
    if (auto* rec = app.find(label)) deliver_event(app, rec, *name, arg_json(call, "payload"));
    answer(call, nullptr);
  };
  return c;
}

}  // namespace

void register_components(App::Impl& app) {
  app.components["event"] = event_component();
}

}  // namespace weft::detail
