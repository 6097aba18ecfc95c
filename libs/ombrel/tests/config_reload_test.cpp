// The configuration hook, the loads on the blocking pool and the reload layer.
#include <gtest/gtest.h>
