// Registry helpers for registration code and the graph builder.
#pragma once

#include <string>

#include "platform/registry.h"

// Writes a REG_SZ value (its text without the terminating zero).
plat::LSTATUS RegSetStringValue(plat::HKEY key, const char* name, const std::string& value);
// Reads a REG_SZ value (trailing zero bytes dropped); false when missing.
bool RegGetStringValue(plat::HKEY key, const char* name, std::string* value);
// Deletes a key with all its subkeys; ERROR_SUCCESS also when it was not there.
plat::LSTATUS RegDeleteTree(plat::HKEY parent, const char* subKey);
