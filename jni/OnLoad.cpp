// The library's answer to being loaded: everything it needs was set up by its static
// initialisation, so it only reports the interface version it was written for.
#include <jni.h>

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM*, void*) { return JNI_VERSION_1_4; }
