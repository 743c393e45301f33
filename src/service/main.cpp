// Process entry of the helper: see service/Service.h.
#include "service/Service.h"

int main(int argc, char** argv) { return coreml::TansywickCoreMLHelper::main(argc, argv); }
