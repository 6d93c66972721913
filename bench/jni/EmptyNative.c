/*
 * The baseline of the JNI frame benchmark: a native method with the signature of
 * Pipe.doGetTimeout that does nothing, so that the difference is what the library's frame costs.
 */
#include <jni.h>

JNIEXPORT jint JNICALL Java_quenbry_bench_EmptyNative_doGetTimeout(JNIEnv* env, jclass type,
                                                                   jlong handle) {
    (void)env;
    (void)type;
    return (jint)handle;
}
