// Log lines of the plug-in: "[function,line]message" through the shared
// logger, with the function named as the system's messages name it
// ("RtmpReader::read", "DecodeUtil::FFReaderRun", ...).
#pragma once
#include "tamrel_logger.h"

#define TW_LOG(level, func, fmt, ...) tamrel_logger_log((level), "[%s,%d]" fmt, func, __LINE__, ##__VA_ARGS__)
#define TW_INFO(func, fmt, ...) TW_LOG(TAMREL_LOG_INFO, func, fmt, ##__VA_ARGS__)
#define TW_ERROR(func, fmt, ...) TW_LOG(TAMREL_LOG_ERROR, func, fmt, ##__VA_ARGS__)
