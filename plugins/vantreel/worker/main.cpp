#include "vantreel/worker/process.hpp"

int main(int argc, char** argv) { return vantreel::process_main(argc, argv); }
