// The JSON mapping's tagged scalars (base64, UTC date text) live with the
// property lists, so that the daemon's trace writes message bodies in the
// same mapping without the tools' JSON library; this name keeps working for
// the tools.
#pragma once

#include "platform/plist/JsonScalars.h"
