/*
 * Reads and writes GSettings values through GIO, loaded at run time with dlopen, so that a missing
 * library only makes the calls fail. Values are named by schema and key under one root schema, or
 * under a child of it. Their text is GVariant text: read() prints them with type annotations, and
 * write() parses them against each key's type. Every public call holds one mutex. write() parses
 * and range-checks all values first, then sets them on delayed-apply settings objects, applies the
 * children and then the root, and syncs.
 */
#include "gio_settings.h"

#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>

namespace orvikvpn::gio {
namespace {

// GIO's C interface, the few calls used here (stable since GLib 2.40).
struct GError {
    // Laid out like GLib's GError, so that message can be read from an error that
    // g_variant_parse() returns.
    unsigned domain;
    int code;
    char* message;
};

// GLib's C calls with void* in place of its types. api() fills every one, or gives nullptr.
struct Api {
    void* (*sourceDefault)();
    void* (*sourceLookup)(void*, const char*, int);
    void (*schemaUnref)(void*);
    int (*schemaHasKey)(void*, const char*);
    void* (*schemaGetKey)(void*, const char*);
    char** (*schemaListChildren)(void*);
    const void* (*keyValueType)(void*);
    int (*keyRangeCheck)(void*, void*);
    void (*keyUnref)(void*);
    void* (*settingsNewFull)(void*, void*, const char*);
    void* (*settingsGetChild)(void*, const char*);
    int (*settingsIsWritable)(void*, const char*);
    void* (*settingsGetValue)(void*, const char*);
    int (*settingsSetValue)(void*, const char*, void*);
    void (*settingsDelay)(void*);
    void (*settingsApply)(void*);
    void (*settingsSync)();
    char* (*variantPrint)(void*, int);
    void* (*variantParse)(const void*, const char*, const char*, const char**, GError**);
    void (*variantUnref)(void*);
    void (*objectUnref)(void*);
    void (*free)(void*);
    void (*strfreev)(char**);
    void (*errorFree)(GError*);
};

template <typename F>
bool bind(void* library, const char* name, F& function) {
    // A missing symbol gives nullptr and false.
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Loaded once (a function-local static: its first use does it, thread-safely).
const Api* api() {
    static Api loaded{};
    // The lambda runs once, and a failure is final: api() stays nullptr for the life of the
    // process. The library is never closed, so the pointers stay valid.
    static const bool ok = [] {
        void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library)
            return false;
        Api& a = loaded;
        return bind(library, "g_settings_schema_source_get_default", a.sourceDefault) &&
               bind(library, "g_settings_schema_source_lookup", a.sourceLookup) &&
               bind(library, "g_settings_schema_unref", a.schemaUnref) &&
               bind(library, "g_settings_schema_has_key", a.schemaHasKey) &&
               bind(library, "g_settings_schema_get_key", a.schemaGetKey) &&
               bind(library, "g_settings_schema_list_children", a.schemaListChildren) &&
               bind(library, "g_settings_schema_key_get_value_type", a.keyValueType) &&
               bind(library, "g_settings_schema_key_range_check", a.keyRangeCheck) &&
               bind(library, "g_settings_schema_key_unref", a.keyUnref) &&
               bind(library, "g_settings_new_full", a.settingsNewFull) &&
               bind(library, "g_settings_get_child", a.settingsGetChild) &&
               bind(library, "g_settings_is_writable", a.settingsIsWritable) &&
               bind(library, "g_settings_get_value", a.settingsGetValue) &&
               bind(library, "g_settings_set_value", a.settingsSetValue) &&
               bind(library, "g_settings_delay", a.settingsDelay) &&
               bind(library, "g_settings_apply", a.settingsApply) &&
               bind(library, "g_settings_sync", a.settingsSync) &&
               bind(library, "g_variant_print", a.variantPrint) &&
               bind(library, "g_variant_parse", a.variantParse) &&
               bind(library, "g_variant_unref", a.variantUnref) &&
               bind(library, "g_object_unref", a.objectUnref) && bind(library, "g_free", a.free) &&
               bind(library, "g_strfreev", a.strfreev) &&
               bind(library, "g_error_free", a.errorFree);
    }();
    return ok ? &loaded : nullptr;
}

// A schema of the default source (nullptr when missing), released at the end of the scope.
struct Schema {
    const Api* a;
    void* schema = nullptr;
    Schema(const Api* api, const std::string& id) : a(api) {
        if (a) {
            void* source = a->sourceDefault();
            // The flag 1 makes the lookup search the parent sources too. Without GIO, or without a
            // default source, schema stays nullptr and hasKey() is false.
            schema = source ? a->sourceLookup(source, id.c_str(), 1) : nullptr;
        }
    }
    ~Schema() {
        if (schema)
            a->schemaUnref(schema);
    }
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;
    bool hasKey(const std::string& key) const {
        return schema && a->schemaHasKey(schema, key.c_str());
    }
};

struct Unref {
    const Api* a;
    // unique_ptr skips the deleter for nullptr, so g_object_unref() only sees real objects.
    void operator()(void* object) const { a->objectUnref(object); }
};
using Object = std::unique_ptr<void, Unref>;

// The settings objects of root and the children that values name, all in delayed-apply mode
// when delayed is set (a child made from a delayed parent shares the parent's pending change).
class Tree {
public:
    // The root schema is looked up once, here; the root settings object is made on the first of().
    Tree(const Api* a, const std::string& root, bool delayed)
        : a_(a), root_(root), delayed_(delayed), rootSchema_(a, root) {}

    // The settings object of the schema, or nullptr with the reason in failure.
    void* of(const std::string& schema, const std::string& key, std::string& failure) {
        if (!rootSchema_.schema) {
            failure = "no schema " + root_;
            return nullptr;
        }
        if (!top_) {
            top_ = Object(a_->settingsNewFull(rootSchema_.schema, nullptr, nullptr), Unref{a_});
            if (delayed_)
                a_->settingsDelay(top_.get());
        }
        void* settings = nullptr;
        bool known = false;
        // A child schema is the root id, a dot and a child name, such as
        // "org.gnome.system.proxy.http" under "org.gnome.system.proxy", which gives the child
        // "http". Each child is made once and cached, but only when the root schema lists it. The
        // key is checked against the child's own schema.
        if (schema == root_) {
            settings = top_.get();
            known = rootSchema_.hasKey(key);
        } else if (schema.size() > root_.size() + 1 &&
                   schema.compare(0, root_.size(), root_) == 0 && schema[root_.size()] == '.') {
            const std::string child = schema.substr(root_.size() + 1);
            auto found = children_.find(child);
            if (found == children_.end() && isChild(child)) {
                Object made(a_->settingsGetChild(top_.get(), child.c_str()), Unref{a_});
                if (made && delayed_)
                    a_->settingsDelay(made.get());
                // A null child is cached as well, so later values under it fail without asking GIO
                // again.
                found = children_.emplace(child, std::move(made)).first;
            }
            settings = found == children_.end() ? nullptr : found->second.get();
            Schema own(a_, schema);
            known = settings && own.hasKey(key);
        }
        if (!settings || !known) {
            failure = "no setting " + schema + " " + key;
            return nullptr;
        }
        return settings;
    }

    // Applies the pending change of the children, then the root's (which holds them all).
    void apply() {
        for (auto& child : children_)
            a_->settingsApply(child.second.get());
        if (top_)
            a_->settingsApply(top_.get());
    }

private:
    bool isChild(const std::string& name) const {
        // The list comes from GIO and is freed with g_strfreev() after the scan.
        char** names = a_->schemaListChildren(rootSchema_.schema);
        bool found = false;
        for (char** n = names; n && *n; ++n)
            found = found || name == *n;
        a_->strfreev(names);
        return found;
    }

    const Api* a_;
    std::string root_;
    bool delayed_;
    Schema rootSchema_;
    // Declared after a_, so the deleter gets an initialised a_. Destruction runs in reverse order:
    // children_, then top_, then rootSchema_.
    Object top_{nullptr, Unref{a_}};
    std::map<std::string, Object> children_;
};

std::mutex& lock() {
    // One mutex serialises every GIO use in this file.
    static std::mutex m;
    return m;
}

} // namespace

bool hasSchema(const std::string& schema) {
    // api() is called outside the lock, because its static initialisation is already thread-safe.
    const Api* a = api();
    std::lock_guard<std::mutex> guard(lock());
    return a && Schema(a, schema).schema != nullptr;
}

bool isWritable(const std::string& schema, const std::string& key) {
    const Api* a = api();
    std::lock_guard<std::mutex> guard(lock());
    Schema found(a, schema);
    // Without GIO, found has no schema, and the answer is false.
    if (!found.hasKey(key))
        return false;
    Object settings(a->settingsNewFull(found.schema, nullptr, nullptr), Unref{a});
    return a->settingsIsWritable(settings.get(), key.c_str()) != 0;
}

// Values are filled in order and stop at the first failing one; earlier values keep their new
// text.
std::string read(const std::string& root, std::vector<Value>& values) {
    const Api* a = api();
    if (!a)
        return "GIO is missing";
    std::lock_guard<std::mutex> guard(lock());
    Tree tree(a, root, false);
    for (Value& value : values) {
        std::string failure;
        void* settings = tree.of(value.schema, value.key, failure);
        if (!settings)
            return failure;
        void* variant = a->settingsGetValue(settings, value.key.c_str());
        // Flag 1 asks for type annotations, and the printed string is freed with g_free() after it
        // is copied.
        char* text = a->variantPrint(variant, 1);
        value.value = text;
        a->free(text);
        a->variantUnref(variant);
    }
    return {};
}

std::string write(const std::string& root, const std::vector<Value>& values) {
    const Api* a = api();
    if (!a)
        return "GIO is missing";
    std::lock_guard<std::mutex> guard(lock());
    // Delayed mode keeps every set pending until tree.apply(). Returning before that applies
    // nothing.
    Tree tree(a, root, true);
    // Every value is parsed and checked first, so that a bad one changes nothing.
    std::vector<std::pair<void*, void*>> parsed; // settings, value
    auto release = [&] {
        for (auto& item : parsed)
            a->variantUnref(item.second);
    };
    for (const Value& value : values) {
        std::string failure;
        void* settings = tree.of(value.schema, value.key, failure);
        if (!settings) {
            release();
            return failure;
        }
        Schema schema(a, value.schema);
        // The key exists, because tree.of() checked it against this schema.
        void* key = a->schemaGetKey(schema.schema, value.key.c_str());
        GError* error = nullptr;
        void* variant =
            a->variantParse(a->keyValueType(key), value.value.c_str(), nullptr, nullptr, &error);
        // A value outside the key's range gives a failure with no GError.
        if (variant && !a->keyRangeCheck(key, variant)) {
            a->variantUnref(variant);
            variant = nullptr;
            failure = value.key + ": value is outside the permitted range";
        }
        a->keyUnref(key);
        if (!variant) {
            if (error) {
                failure = value.key + ": " + error->message;
                a->errorFree(error);
            }
            release();
            return failure;
        }
        // One pair per value in order, so parsed[i] belongs to values[i] in the loop below.
        parsed.emplace_back(settings, variant);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // A refused key ends the call; the settings set before it stay pending and are never
        // applied.
        if (!a->settingsSetValue(parsed[i].first, values[i].key.c_str(), parsed[i].second)) {
            release();
            return values[i].key + ": not writable";
        }
    }
    release();
    tree.apply();
    // Flushes the applied changes to the settings backend before returning.
    a->settingsSync();
    return {};
}

} // namespace orvikvpn::gio
