#pragma once
// The helpers live in the service's testing library, shared with the Configurator kit's tests.
#include "quillmere/service_testing/core_process.hpp"
