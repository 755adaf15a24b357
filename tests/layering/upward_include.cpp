// Compiled as part of the keyword index module, which sits below the ingestion code: the include must
// not be found, or the build no longer keeps the modules in their layers.
#include "ingestion/stages.hpp"
