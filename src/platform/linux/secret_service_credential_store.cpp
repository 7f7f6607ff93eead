#include "platform/linux/secret_service_credential_store.h"

#include <memory>
#include <type_traits>

#include <libsecret/secret.h>

#include "platform/linux/credential_entry_lock.h"
#include "support/app_identity.h"

namespace nuvari {
namespace {

const SecretSchema& credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema built{};
    static const std::string name = std::string(kAppIdentifier) + ".Credential";
    built.name = name.c_str();
    // Items are found by their two attributes alone, also when another tool stored them.
    built.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return schema;
}

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const {
    if (pointer != nullptr) Free(pointer);
  }
};
void unref_object(GObject* object) { g_object_unref(object); }
void free_item_list(GList* list) { g_list_free_full(list, g_object_unref); }
void unref_value(SecretValue* value) { secret_value_unref(value); }
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using HashTablePtr = std::unique_ptr<GHashTable, Deleter<GHashTable, g_hash_table_unref>>;
using ServicePtr = std::unique_ptr<GObject, Deleter<GObject, unref_object>>;
using ItemListPtr = std::unique_ptr<GList, Deleter<GList, free_item_list>>;
using ValuePtr = std::unique_ptr<SecretValue, Deleter<SecretValue, unref_value>>;

// How long a cancelled call may take to end. A D-Bus call ends at once when cancelled, but a call
// waiting on a keyring prompt ends only once the service reports the dismissed prompt complete,
// which a service may never do.
constexpr std::chrono::milliseconds kCancelledCallLimit{1'000};

// Runs asynchronous libsecret calls one after another on a private main context of the calling
// thread and cancels whatever is running once the time-out has passed since construction, or once
// the application's end has tripped (looked at every `kEndSignalLookStep`). A cancelled call that
// has not ended within `kCancelledCallLimit` is left behind: its context is never run again, so its
// completion, should it come, is never delivered.
class BoundedCalls {
 public:
  BoundedCalls(std::chrono::milliseconds timeout, const EndSignal& end)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()), timeout_(timeout), end_(end) {
    g_main_context_push_thread_default(context_);
    timer_ = attach(g_timeout_source_new(static_cast<guint>(timeout.count())), &BoundedCalls::on_timeout);
    end_watch_ = attach(g_timeout_source_new(static_cast<guint>(kEndSignalLookStep.count())), &BoundedCalls::on_end_look);
    if (end_.tripped()) cancel(Cancelled::kEnding);
  }
  ~BoundedCalls() {
    for (GSource* source : {timer_, end_watch_, give_up_}) {
      if (source == nullptr) continue;
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    // A call left behind keeps its own reference to the context.
    g_main_context_unref(context_);
  }
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  static void on_ready(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCalls*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Waits for the call started with `on_ready` and this object, then hands its result to
  // `finish`; a call given up on fails with the reason it was cancelled.
  template <class Finish>
  auto wait(Finish finish) -> std::invoke_result_t<Finish, GAsyncResult*> {
    while (result_ == nullptr && !gave_up_) g_main_context_iteration(context_, TRUE);
    if (result_ == nullptr) return fail(describe(nullptr));
    GAsyncResult* result = result_;
    result_ = nullptr;
    auto outcome = finish(result);
    g_object_unref(result);
    return outcome;
  }

  // The store's description of a failed call.
  std::string describe(const GError* error) const {
    switch (cancelled_) {
      case Cancelled::kTimedOut:
        return "Secret Service did not answer within " + std::to_string(timeout_.count()) + " ms";
      case Cancelled::kEnding:
        return "Secret Service: " + std::string(kApplicationEnding);
      case Cancelled::kNo:
        break;
    }
    return std::string("Secret Service: ") + (error != nullptr ? error->message : "unknown error");
  }

 private:
  enum class Cancelled { kNo, kTimedOut, kEnding };

  GSource* attach(GSource* source, GSourceFunc callback) {
    g_source_set_callback(source, callback, this, nullptr);
    g_source_attach(source, context_);
    return source;
  }
  void cancel(Cancelled why) {
    if (cancelled_ != Cancelled::kNo) return;
    cancelled_ = why;
    give_up_ = attach(g_timeout_source_new(static_cast<guint>(kCancelledCallLimit.count())),
                      &BoundedCalls::on_give_up);
    g_cancellable_cancel(cancellable_);
  }
  static gboolean on_timeout(gpointer self) {
    static_cast<BoundedCalls*>(self)->cancel(Cancelled::kTimedOut);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_end_look(gpointer self) {
    auto* calls = static_cast<BoundedCalls*>(self);
    if (!calls->end_.tripped()) return G_SOURCE_CONTINUE;
    calls->cancel(Cancelled::kEnding);
    return G_SOURCE_REMOVE;
  }
  static gboolean on_give_up(gpointer self) {
    static_cast<BoundedCalls*>(self)->gave_up_ = true;
    return G_SOURCE_REMOVE;
  }

  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_ = nullptr;
  GSource* end_watch_ = nullptr;
  GSource* give_up_ = nullptr;
  GAsyncResult* result_ = nullptr;
  bool gave_up_ = false;
  std::chrono::milliseconds timeout_;
  const EndSignal& end_;
  Cancelled cancelled_ = Cancelled::kNo;
};

HashTablePtr attributes_of(const CredentialEntry& entry) {
  HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      const_cast<char*>(entry.account.c_str()));
  return attributes;
}

// A connection of our own rather than libsecret's shared one, whose D-Bus proxy would stay
// bound to the first caller's main context.
Result<ServicePtr> open_service(BoundedCalls& calls) {
  secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                      calls.cancellable(), &BoundedCalls::on_ready, &calls);
  return calls.wait([&](GAsyncResult* result) -> Result<ServicePtr> {
    GError* raw_error = nullptr;
    ServicePtr service(G_OBJECT(secret_service_open_finish(result, &raw_error)));
    ErrorPtr error(raw_error);
    if (!service) return fail(calls.describe(error.get()));
    return service;
  });
}

}  // namespace

SecretServiceCredentialStore::SecretServiceCredentialStore(std::filesystem::path lock_folder,
                                                           const EndSignal& end,
                                                           std::chrono::milliseconds timeout)
    : lock_folder_(std::move(lock_folder)), end_(end), timeout_(timeout) {}

Result<CredentialEntry> SecretServiceCredentialStore::entry(std::string_view service,
                                                            std::string_view account) const {
  return address_file_safe_entry(service, account);
}

Result<std::optional<std::string>> SecretServiceCredentialStore::read(
    const CredentialEntry& entry) {
  BoundedCalls calls(timeout_, end_);
  auto service = open_service(calls);
  if (!service) return fail(service.error());
  const auto attributes = attributes_of(entry);
  // SECRET_SEARCH_UNLOCK lets the keyring ask the user to unlock; an item that stays locked is an
  // error below, never a missing entry.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
  secret_service_search(SECRET_SERVICE(service->get()), &credential_schema(), attributes.get(),
                        flags, calls.cancellable(), &BoundedCalls::on_ready, &calls);
  return calls.wait([&](GAsyncResult* result) -> Result<std::optional<std::string>> {
    GError* raw_error = nullptr;
    ItemListPtr items(
        secret_service_search_finish(SECRET_SERVICE(service->get()), result, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return fail(calls.describe(error.get()));
    if (!items) return std::optional<std::string>{};
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      if (secret_item_get_locked(SECRET_ITEM(node->data))) {
        return fail("Secret Service: the keyring holding the entry is locked");
      }
    }
    ValuePtr value(secret_item_get_secret(SECRET_ITEM(items->data)));
    if (!value) return fail("Secret Service: the entry's secret could not be loaded");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>{std::string(bytes, length)};
  });
}

Result<void> SecretServiceCredentialStore::write(const CredentialEntry& entry,
                                                 std::string_view text) {
  BoundedCalls calls(timeout_, end_);
  auto service = open_service(calls);
  if (!service) return fail(service.error());
  const auto attributes = attributes_of(entry);
  const std::string label = entry.account + "." + entry.service;
  ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  secret_service_store(SECRET_SERVICE(service->get()), &credential_schema(), attributes.get(),
                       SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), calls.cancellable(),
                       &BoundedCalls::on_ready, &calls);
  return calls.wait([&](GAsyncResult* result) -> Result<void> {
    GError* raw_error = nullptr;
    const bool stored =
        secret_service_store_finish(SECRET_SERVICE(service->get()), result, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) return fail(calls.describe(error.get()));
    return {};
  });
}

Result<std::unique_ptr<CredentialLock>> SecretServiceCredentialStore::lock(
    const CredentialEntry& entry) {
  return lock_credential_entry(lock_folder_, entry);
}

}  // namespace nuvari
