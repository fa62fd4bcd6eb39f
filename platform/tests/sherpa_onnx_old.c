/* A stand-in for an older speech-recognition library: right name, wrong version. */
const char *SherpaOnnxGetVersionStr(void) {
    return "1.13.2";
}
