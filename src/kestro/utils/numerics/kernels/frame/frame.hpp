// The frame shared by the kernel modules: module initialisation, argument
// binding, parameter kinds, buffers and views, and the messages that go
// with them.  A module source includes this header first.
#pragma once

#include "python.hpp"
#include "strided.hpp"
#include "lanes.hpp"
#include "memory.hpp"
#include "search.hpp"
#include "status.hpp"
#include "buffer.hpp"
#include "state.hpp"
#include "function.hpp"
#include "dispatch.hpp"
#include "module.hpp"
