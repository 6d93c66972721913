// Conversions between Java strings and native strings. UTF-16 units are copied as they are.
#pragma once

#include <jni.h>

namespace eskfoundation::data {
class IEskString;
}

namespace eskfoundation::jni {

// The units of `string` as a new native string, autoreleased in the current pool (borrowed);
// null gives null. A failed GetStringCritical raises EskJavaError "GetStringCritical failed".
data::IEskString* NativeString(JNIEnv* env, jstring string);

// NativeString for a pipe name, which the system reads up to its first NUL: a name holding NUL
// would reach another pipe, so it raises EskIllegalArgument "pipe name contains NUL".
data::IEskString* NativePipeName(JNIEnv* env, jstring name);

// A new local Java string with the units of `string`. A failed NewString raises EskJavaError
// "NewString(%@) failed" with the string.
jstring NewJavaString(JNIEnv* env, const data::IEskString* string);

}  // namespace eskfoundation::jni
