// Compiled only: the public header's prototypes must be the plug-in's own.
// A declaration that differs in a parameter or the result is an error here
// ("conflicting declaration" of an extern "C" function).
#include "KSSOSCSIServer.h"
#include "ksso/ksso.h"
