using System;
using System.Diagnostics;
using System.IO;
using System.Text;
using System.Text.RegularExpressions;
using Qor;

namespace QorBindingsTests
{
    static class LoggerTests
    {
        static string LogFile(string name)
        {
            return Path.Combine(Media.ProgramDir, "tamrel_log", name);
        }

        // The user's text never becomes a format: '%' sequences are written
        // as they stand, and the text is UTF-8.
        [Test]
        static void TextWithPercentSignsIsWrittenAsItStands()
        {
            string name = "csharp_logger_" + Process.GetCurrentProcess().Id + ".log";
            string path = LogFile(name);
            File.Delete(path);
            try
            {
                Logger.Init(name, Logger.DefaultMaxBytes, 2);
                Logger.SetLevel(LogLevel.Info);
                string text = "100% sure: %s %d %n %% %99999999d \u00e9t\u00e9";
                Logger.Log(LogLevel.Warning, text);
                Gc.Between();
                Logger.LogFrom(LogLevel.Error, "from a member, 50% done");
                Logger.Log(LogLevel.Debug, "below the threshold");
                Logger.SetLevel(LogLevel.Trace);
                Logger.Log(LogLevel.Debug, "at the threshold now");
                Logger.Log(LogLevel.Info, null);

                string[] lines = File.ReadAllLines(path, Encoding.UTF8);
                Check.Equal(4, lines.Length, "lines written");
                Check.True(Regex.IsMatch(lines[0], @"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[WARNING\]\[\d+\]"), lines[0]);
                Check.True(lines[0].EndsWith("]" + text, StringComparison.Ordinal), "the text as it stands: " + lines[0]);
                Check.True(Regex.IsMatch(lines[1],
                                         @"\[ERROR\]\[\d+\]\[TextWithPercentSignsIsWrittenAsItStands,\d+\]from a member, 50% done$"),
                           lines[1]);
                Check.True(lines[2].Contains("][DEBUG][") && lines[2].EndsWith("]at the threshold now", StringComparison.Ordinal),
                           lines[2]);
                Check.True(lines[3].EndsWith("]", StringComparison.Ordinal), "an empty message: " + lines[3]);
            }
            finally
            {
                Logger.SetLevel(LogLevel.Info);
                Logger.Init("csharp_bindings.log");
                File.Delete(path);
            }
        }
    }
}
