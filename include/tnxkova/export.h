/* Export macro for the functions of libTnxKOVA.so; everything else is hidden. */
#ifndef TNXKOVA_EXPORT_H
#define TNXKOVA_EXPORT_H

#if defined(KOVA_BUILDING_LIBRARY)
#define KOVA_API __attribute__((visibility("default")))
#else
#define KOVA_API
#endif

#ifdef __cplusplus
#define KOVA_EXTERN_C_BEGIN extern "C" {
#define KOVA_EXTERN_C_END }
#else
#define KOVA_EXTERN_C_BEGIN
#define KOVA_EXTERN_C_END
#endif

#endif
