// Carrier of the precompiled header that the extension modules reuse.
#include "pch.hpp"
