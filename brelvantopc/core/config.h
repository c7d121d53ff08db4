// The program's configuration: every setting and the saved scenes, kept in memory for the run and
// stored in Config.xml in the user's configuration folder.
#pragma once

#include "brelvantopc/core/scene_source.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FrameSizeEntry {
    std::wstring strLabel;
    int32_t nWidth = 0;
    int32_t nHeight = 0;
};

// Where the configuration lives and the defaults that depend on the machine.
struct ConfigLocations {
    std::string strUserFolder;        // Config.xml and the sealing key are written here (made 0700)
    std::string strProgramFolder;     // its Config.xml is read when the user folder holds none
    std::wstring strDefaultServerURL;
    std::wstring strDefaultSaveFolder;
};

// The user's XDG configuration folder, the program's folder as given, the server address as given,
// and the folder "temp" in the home folder.
ConfigLocations UserConfigLocations(const std::string& programFolder, const std::wstring& defaultServerURL);

// Results of CConfig::Save (and m_nLastResult).
enum ConfigResult : int {
    CONFIG_OK = 0,
    CONFIG_FOLDER_FAILED = -1,  // the user folder could not be made, or is not the user's private folder
    CONFIG_SEAL_FAILED = -2,    // the logon digest could not be sealed; nothing was written
    CONFIG_WRITE_FAILED = -3,   // the new file could not be written whole; the old one is untouched
};

class CConfig {
public:
    // Builds the frame-size table and loads the configuration.
    explicit CConfig(ConfigLocations locations);
    // Deletes the scenes; does not save.
    ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // Resets every setting to its default, then reads the user's Config.xml, or the program folder's
    // when the user has none. A missing, unreadable or malformed file leaves the defaults; a list of
    // no scenes gets the default scene.
    void Load();
    // Writes the whole configuration: a new file (mode 0600) in the user folder, synced and renamed
    // over the old one, so the file on disk is always one whole save. A ConfigResult.
    int Save();

    // True when a remembered digest exists and was saved for exactly this (non-empty) server address.
    bool DigestServes(const std::wstring& serverURL) const;
    // True when the name equals one of the de-interlace device names (case-sensitive).
    bool IsDeinterlaceDevice(const std::wstring& deviceName) const;
    // The size of the frame-size entry with exactly this label; 1920 x 1080 when none has it.
    void LookupFrameSize(const std::wstring& label, int32_t& width, int32_t& height) const;

    const std::string& FilePath() const { return m_strFilePath; }

    std::wstring m_strServerURL;
    std::wstring m_strAccount;
    std::wstring m_strEncPassword;  // the logon digest, 32 lower-case hex digits, or empty; never traced
    // The ServerURL the digest was saved for, sealed with it; empty for a digest of unknown origin
    // (an older file's), which serves no server.
    std::wstring m_strEncPasswordServer;
    int32_t m_nFrameSizeCX = 1920;
    int32_t m_nFrameSizeCY = 1080;
    int32_t m_nBitrate = 3072;         // kilobits per second, audio and video
    int32_t m_nFramerate = 25;
    int32_t m_nKeyframeInterval = 3;  // seconds
    std::wstring m_strLocalSaveFolder;
    std::vector<std::wstring> m_listDeInterlaceVideoDevice;
    std::wstring m_strMicAudioDevice;
    std::wstring m_strSpkAudioDevice;
    float m_fMicGain = 0.5f;
    float m_fSpkGain = 0.2f;
    std::vector<std::unique_ptr<CSceneBase>> m_listScene;
    std::vector<FrameSizeEntry> m_listFrameSize;  // "640x360 360P" first, "1920x1080 1080P" last
    uint8_t m_bUseIpp = 1;
    uint8_t m_bCloseAero = 1;
    uint8_t m_bAutoPWD = 0;
    uint8_t m_bAutoLogon = 0;

    int m_nLastResult = CONFIG_OK;  // of the last Save

private:
    void ApplyDefaults();
    void AddDefaultScene();
    std::string KeyPath() const;
    // The sealed text of the digest: the one last read or written when the digest is unchanged, so
    // that saving an unchanged configuration writes the same bytes.
    bool SealedEncPassword(std::string& sealed);

    ConfigLocations m_locations;
    std::string m_strFilePath;
    std::string m_strSealedEncPassword;
    std::string m_strSealedPlain;  // what m_strSealedEncPassword seals
};

// The configuration of the process, made and deleted by the start-up.
extern CConfig* g_pConfig;
