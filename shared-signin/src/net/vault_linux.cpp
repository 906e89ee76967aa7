// The entry as a Secret Service item: attributes "service", "username" and "target" =
// "default", the form that the common keyring libraries of other languages write and look for.
#include <libsecret/secret.h>

#include <memory>
#include <string_view>
#include <vector>

#include "shared_signin/vault.h"

namespace shared_signin {
namespace {

const SecretSchema* signin_schema() {
  // Items of other programs carry other schema names (or none), so the name is never matched.
  static const SecretSchema schema = {
      "io.velto.desktop.Signin",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct GObjectUnref {
  void operator()(void* p) const { if (p) g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* p) const { if (p) g_hash_table_unref(p); }
};
struct ValueUnref {
  void operator()(SecretValue* p) const { if (p) secret_value_unref(p); }
};
using Service = std::unique_ptr<SecretService, GObjectUnref>;
using Item = std::unique_ptr<SecretItem, GObjectUnref>;
using Collection = std::unique_ptr<SecretCollection, GObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, HashUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;

// Takes the error's text and frees it.
std::string take_error(GError* error, const char* what) {
  std::string text = std::string(what) + ": " + (error && error->message ? error->message : "unknown failure");
  if (error) g_error_free(error);
  return text;
}

std::expected<Service, std::string> open_service() {
  GError* error = nullptr;
  // A service object of our own, not the shared one: that one keeps properties (a
  // collection's lock state) that it only refreshes on a main loop.
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr,
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &error);
  if (!service) return std::unexpected(take_error(error, "secret service unreachable"));
  if (error) g_error_free(error);
  return Service(service);
}

Attributes lookup_attributes(const VaultTarget& target) {
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("service"), g_strdup(target.service.c_str()));
  g_hash_table_insert(attrs, g_strdup("username"), g_strdup(target.user.c_str()));
  return Attributes(attrs);
}

// Every item of any collection with the entry's service and user, locked ones included.
std::expected<std::vector<Item>, std::string> find_items(SecretService* service, const VaultTarget& target) {
  Attributes attrs = lookup_attributes(target);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(service, signin_schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &error);
  if (error) {
    g_list_free_full(found, g_object_unref);
    return std::unexpected(take_error(error, "secret service search failed"));
  }
  std::vector<Item> items;
  for (GList* l = found; l; l = l->next) items.emplace_back(static_cast<SecretItem*>(l->data));
  g_list_free(found);
  return items;
}

// The default collection must exist and be open; otherwise nothing can be said about the entry.
std::expected<void, std::string> default_collection_open(SecretService* service) {
  GError* error = nullptr;
  Collection c(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                                &error));
  if (error) return std::unexpected(take_error(error, "default keyring unreachable"));
  if (!c) return std::unexpected(std::string("no default keyring"));
  if (secret_collection_get_locked(c.get())) return std::unexpected(std::string("default keyring is locked"));
  return {};
}

std::expected<void, std::string> no_locked_items(const std::vector<Item>& items) {
  for (const auto& item : items)
    if (secret_item_get_locked(item.get())) return std::unexpected(std::string("keyring item is locked"));
  return {};
}

// True when the item's attributes are `want` plus our schema name, nothing else.
bool has_exactly(SecretItem* item, GHashTable* want) {
  Attributes have(secret_item_get_attributes(item));
  const char* schema = static_cast<const char*>(g_hash_table_lookup(have.get(), "xdg:schema"));
  if (!schema || std::string_view(schema) != signin_schema()->name) return false;
  if (g_hash_table_size(have.get()) != g_hash_table_size(want) + 1) return false;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, want);
  while (g_hash_table_iter_next(&it, &key, &value)) {
    const char* v = static_cast<const char*>(g_hash_table_lookup(have.get(), key));
    if (!v || std::string_view(v) != static_cast<const char*>(value)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> vault_read(const VaultTarget& target) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), target);
  if (!items) return std::unexpected(items.error());
  if (auto ok = no_locked_items(*items); !ok) return std::unexpected(ok.error());
  if (items->empty()) {
    if (auto ok = default_collection_open(service->get()); !ok) return std::unexpected(ok.error());
    return std::optional<std::string>{};
  }
  // Several items can stand side by side for a moment while a store replaces another
  // program's item: the newest one is the entry.
  SecretItem* newest = (*items)[0].get();
  for (const auto& item : *items)
    if (secret_item_get_modified(item.get()) > secret_item_get_modified(newest)) newest = item.get();
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(newest, nullptr, &error))
    return std::unexpected(take_error(error, "keyring secret unreadable"));
  Value value(secret_item_get_secret(newest));
  if (!value) return std::unexpected(std::string("keyring secret unreadable"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes ? bytes : "", bytes ? length : 0));
}

std::expected<void, std::string> vault_store(const VaultTarget& target, std::string_view secret) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  // Check first: storing into a locked keyring would ask for a prompt.
  if (auto ok = default_collection_open(service->get()); !ok) return std::unexpected(ok.error());

  Attributes attrs = lookup_attributes(target);
  g_hash_table_insert(attrs.get(), g_strdup("target"), g_strdup("default"));
  Value value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label = "Velto desktop sign-in (" + target.user + "@" + target.service + ")";
  GError* error = nullptr;
  // Replaces an item with exactly these attributes.
  if (!secret_service_store_sync(service->get(), signin_schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 label.c_str(), value.get(), nullptr, &error))
    return std::unexpected(take_error(error, "keyring store failed"));

  // The store replaced an item with exactly our attributes; any other item of the same service
  // and user (another program's) goes, so that one entry remains.
  auto items = find_items(service->get(), target);
  if (!items) return std::unexpected(items.error());
  for (const auto& item : *items) {
    if (has_exactly(item.get(), attrs.get())) continue;
    if (!secret_item_delete_sync(item.get(), nullptr, &error))
      return std::unexpected(take_error(error, "keyring delete failed"));
  }
  return {};
}

std::expected<void, std::string> vault_delete(const VaultTarget& target) {
  auto service = open_service();
  if (!service) return std::unexpected(service.error());
  auto items = find_items(service->get(), target);
  if (!items) return std::unexpected(items.error());
  if (auto ok = no_locked_items(*items); !ok) return std::unexpected(ok.error());
  if (items->empty()) return default_collection_open(service->get());
  for (const auto& item : *items) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &error))
      return std::unexpected(take_error(error, "keyring delete failed"));
  }
  return {};
}

}  // namespace shared_signin
