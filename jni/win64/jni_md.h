/* The machine-dependent JNI types and linkage for Windows x86-64 (LLP64: long is 32 bits), for a
   cross build that takes jni.h from a JDK of another platform. */
#ifndef ESK_JNI_MD_WIN64_H
#define ESK_JNI_MD_WIN64_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
