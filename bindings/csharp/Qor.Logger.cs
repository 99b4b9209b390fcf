// tamrel_logger: the process-wide log file every Qor library writes into.
//
// Lines go to "tamrel_log" beside the running program (the engine's player
// or editor executable, not the script assembly), one line per call:
// "[2026-12-14 16:12:09.966][INFO][21109]message". Every call may come from
// any thread.
//
//   Qor.Logger.Init("receiver.log");
//   Qor.Logger.SetLevel(Qor.LogLevel.Info);
//   Qor.Logger.Log(Qor.LogLevel.Warning, "100% of the buffer in use");
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;

namespace Qor
{
    public enum LogLevel
    {
        Trace = 0,
        Debug = 16,
        Info = 32,
        Warning = 48,
        Error = 64,
        Fatal = 80,
    }

    // The exports as the library has them.
    public static class LoggerNative
    {
        public const string Library = "tamrel_logger";

        // fileName: UTF-8, a name inside the log folder; null gives the
        // program's name with ".log".
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int tamrel_logger_init(byte[] fileName, int maxBytes, int maxFiles);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int tamrel_logger_set_level(int level);

        // The export is printf-style and variadic. These two fixed forms are
        // the only ones a script should use: the format is always one of the
        // binding's own ("%s" or "[%s,%d]%s"), never a text of the caller's,
        // so a '%' in a message is printed as it is.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "tamrel_logger_log")]
        public static extern int tamrel_logger_log_text(int level, byte[] format, byte[] text);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, EntryPoint = "tamrel_logger_log")]
        public static extern int tamrel_logger_log_from(int level, byte[] format, byte[] function, int line,
                                                        byte[] text);
    }

    public static class Logger
    {
        public const int DefaultMaxBytes = 41943040;
        public const int DefaultMaxFiles = 50;

        private static readonly byte[] s_textFormat = NativeText.Utf8("%s");
        private static readonly byte[] s_fromFormat = NativeText.Utf8("[%s,%d]%s");

        // Names the log file (null: the program's name with ".log"), sets
        // the size at which it is rotated and how many rotated files are
        // kept. May be called again at any time; without it the first line
        // uses the defaults.
        public static void Init(string fileName = null, int maxBytes = DefaultMaxBytes, int maxFiles = DefaultMaxFiles)
        {
            LoggerNative.tamrel_logger_init(NativeText.Utf8(fileName), maxBytes, maxFiles);
        }

        // Lines below the level are dropped at the cost of one comparison.
        public static void SetLevel(LogLevel level)
        {
            LoggerNative.tamrel_logger_set_level((int)level);
        }

        // One line with the message as it stands (UTF-8). A line is cut at
        // 2047 bytes.
        public static void Log(LogLevel level, string message)
        {
            LoggerNative.tamrel_logger_log_text((int)level, s_textFormat, NativeText.Utf8(message ?? string.Empty));
        }

        // One line in the libraries' own form: "[Caller,line]message", the
        // calling member and line filled in by the compiler.
        public static void LogFrom(LogLevel level, string message, [CallerMemberName] string caller = "",
                                   [CallerLineNumber] int line = 0)
        {
            LoggerNative.tamrel_logger_log_from((int)level, s_fromFormat, NativeText.Utf8(caller ?? string.Empty), line,
                                                NativeText.Utf8(message ?? string.Empty));
        }
    }
}
