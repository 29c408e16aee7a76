// The HTML component runtime: components, sinks, trusted values and the escaping writers.
#pragma once

#include "vintra/component.h"
#include "vintra/errors.h"
#include "vintra/sink.h"
#include "vintra/value.h"
#include "vintra/write.h"
#include "vintra/writer.h"
