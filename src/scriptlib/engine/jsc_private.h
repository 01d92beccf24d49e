// Functions that libjavascriptcoregtk exports without declaring them in its
// public headers (they are in JSContextRefPrivate.h of the WebKit sources).
#pragma once

#include <JavaScriptCore/JavaScript.h>

extern "C" {

// Asked when the execution time limit of a group is reached while a script
// runs on `ctx`; returning true terminates the script (uncatchably).
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);

// Sets the CPU-time limit (seconds) of scripts in the group. The limit is
// checked asynchronously: a watchdog thread flags the VM, and the running
// script stops at its next check point.
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
JS_EXPORT void JSContextGroupClearExecutionTimeLimit(JSContextGroupRef group);

// An object describing the VM's heap: "heapSize" (bytes, the garbage not
// yet collected included, as is memory held outside the heap for strings
// and array buffers), "heapCapacity", "objectCount", ... Counts every live
// object: its cost grows with the heap.
JS_EXPORT JSObjectRef JSGetMemoryUsageStatistics(JSContextRef ctx);
// A full collection of the VM's heap, now, on the calling thread.
JS_EXPORT void JSSynchronousGarbageCollectForDebugging(JSContextRef ctx);

// Take and release the API lock of the context's VM. The lock is recursive;
// every API function takes it for its own duration, and a caller that holds
// it across many calls spares each call the full acquisition.
JS_EXPORT void JSLock(JSContextRef ctx);
JS_EXPORT void JSUnlock(JSContextRef ctx);

}  // extern "C"
