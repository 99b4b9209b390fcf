#!/usr/bin/env python3
"""Each Windows DLL exports exactly its host-facing names, read from its
export table with objdump -p; the launcher exports its two GPU preference
variables and nothing else.

    export_tables.py <objdump> <DLL folder> <QorPlayer.exe> <library>...
"""
import re
import subprocess
import sys

NAMES = {
    "tamrel_logger": ["tamrel_logger_init", "tamrel_logger_set_level", "tamrel_logger_log"],
    # Microsoft's decoration of the C++ signatures, as an MSVC-built client
    # looks them up.
    "qordecode": [
        "?qor_decode_create@@YAPEAXXZ", "?qor_decode_init@@YAHHHHHHHHPEAEHPEAX@Z",
        "?qor_decode_put_data@@YAHPEAEH_JPEAX@Z", "?qor_decode_get_yuv_nv12@@YAHPEAEPEAH1AEA_KAEAGPEAX@Z",
        "?qor_decode_deinit@@YAHPEAX@Z", "?qor_decode_get_decode_data_len@@YAHPEAX@Z",
        "?qor_decode_get_show_surface_info@@YAHPEAX@Z"],
    "QorReceiver": [
        "MediaPlayer_Create", "MediaPlayer_GetVideoInfo", "MediaPlayer_GetAudioInfo", "MediaPlayer_GetVideoCodeId",
        "MediaPlayer_GetAudioCodeId", "MediaPlayer_SetAndroidSurfaceForVideoDecoder", "MediaPlayer_UpdateVariableMsg",
        "MediaPlayer_setCutLastPts", "MediaPlayer_Stop", "MediaPlayer_SetLiveMaxDelay", "MediaPlayer_GetFileDuration",
        "MediaPlayer_GetCurrentPosition", "MediaPlayer_GetCurrentDownloadPosition", "MediaPlayer_GetCurrentState",
        "MediaPlayer_Seek", "MediaPlayer_Pause", "MediaPlayer_Resume", "MediaPlayer_PushIOSHomeKey",
        "?MediaPlayer_GetHardwareDecoderInfo@@YAHPEADH@Z", "?MediaPlayer_SetHardwareDecoderInfo@@YAHPEAXPEADH@Z",
        "QORReceiveStream_Start", "QORReceiveStream_Stop", "QORReceiveStream_SetVideoDecodeCallback",
        "QORReceiveStream_GetVideoInfo", "QORReceiveStream_SetVideoTextureForDisplay",
        "QORReceiveStream_UpdateVideoImage", "QORReceiveStream_SetLiveMaxDelay", "QORReceiveStream_GetFileDuration",
        "QORReceiveStream_GetCurrentPosition", "QORReceiveStream_GetCurrentDownloadPosition",
        "QORReceiveStream_GetCurrentState", "QORReceiveStream_Seek", "QORReceiveStream_Pause",
        "QORReceiveStream_Resume", "QORReceiveStream_PushIOSHomeKey"],
    "Tidewire": [
        "UnityPluginLoad", "UnityPluginUnload", "GetRenderEventFunc", "Init", "SetOnCommandCallback",
        "SetDiyDataCallback", "SetTextureIdFromUnity", "CopyAudioData", "GetState", "GetDebugInfo",
        "GetCurrentStreamBitrate", "GetCurrentVideoCodeId", "IsDecoding", "Release"],
    "Gyrometa": [
        "gyrometa", "changeAudioTimestamp", "isGoogleStreetViewVideo", "getQorStitchParam", "getDeviceSN",
        "getStitchDistance", "getFirstFrameUsUTC", "getUseOpticalFlow", "getHeading", "getRotationVector",
        "getVerticalVector", "setUseOpticalFlow", "getDeviceSNFromZerin"],
    "vertiloom": [
        "GenerateMesh", "GenerateMeshByEncryptString", "GenerateMeshByEncryptStringWin", "CopyMeshData",
        "CopyMeshDataSphere", "SetDepthData", "ClearDepthData", "GenStabilizationMesh", "GenRollingShutterTexture",
        "GetRollingShutterTextureSize", "SetLogCallback"],
    "Atomscope": [
        "QorAtomscope_Create", "QorAtomscope_Release", "QorAtomscope_GetResolution", "QorAtomscope_GetDuration",
        "QorAtomscope_GetCreateionTime", "QorAtomscope_GetModificationTime", "QorAtomscope_GetFrameCount",
        "QorAtomscope_GetFileSize", "QorAtomscope_GetFps", "QorAtomscope_GetVideoCode", "QorAtomscope_GetMak",
        "QorAtomscope_GetMod", "QorAtomscope_GetFirm"],
    "QorPlayer": ["NvOptimusEnablement", "AmdPowerXpressRequestHighPerformance"],
}

# GLEW's names, re-exported by QorReceiver for the host.
GLEW = re.compile(r"^(glew|wglew|__glew|__wglew|__GLEW_|__WGLEW_)")


def exported(objdump, path):
    text = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return set()
    names = set()
    for line in table[1].splitlines()[1:]:
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
        if not m:
            break
        names.add(m.group(1))
    return names


def main():
    objdump, bin_dir, launcher = sys.argv[1:4]
    failures = []
    checked = 0
    for lib in sys.argv[4:] + ["QorPlayer"]:
        path = launcher if lib == "QorPlayer" else "%s/%s.dll" % (bin_dir, lib)
        names = exported(objdump, path)
        want = set(NAMES[lib])
        extra = names - want
        if lib == "QorReceiver":
            glew = {n for n in extra if GLEW.match(n)}
            if not glew:
                failures.append("%s: GLEW is not re-exported" % lib)
            extra -= glew
        for n in sorted(want - names):
            failures.append("%s: missing %s" % (lib, n))
        for n in sorted(extra):
            failures.append("%s: exported beyond its names: %s" % (lib, n))
        checked += 1
    for f in failures:
        print(f)
    print("%d passed, %d failed" % (checked - len({f.split(":")[0] for f in failures}),
                                    len({f.split(":")[0] for f in failures})))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
