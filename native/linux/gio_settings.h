// GNOME's settings (GSettings) read and written in this process through GIO, loaded at run
// time: where GIO or its settings backend is missing, callers fall back to the gsettings tool.
// Values are in GVariant text form, as `gsettings get` prints and `gsettings set` takes them.
#pragma once

#include <string>
#include <vector>

namespace orvikvpn::gio {

struct Value {
    std::string schema; // full schema id, e.g. "org.gnome.system.proxy.http"
    std::string key;
    std::string value; // GVariant text
};

// Whether GIO could be loaded and the schema is installed.
bool hasSchema(const std::string& schema);

// Whether the key of the schema can be written (false also when the schema is missing).
bool isWritable(const std::string& schema, const std::string& key);

// Reads every value; schemas must be `root` or its children ("root.child"). "" or an error.
std::string read(const std::string& root, std::vector<Value>& values);

// Writes every value in one delayed-apply change and waits until the settings backend has it.
// Nothing is written when a value does not parse or is out of the key's range. "" or an error
// naming the key.
std::string write(const std::string& root, const std::vector<Value>& values);

} // namespace orvikvpn::gio
