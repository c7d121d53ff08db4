/*
 * Keeps the program's settings and scenes in memory and moves them to and from an XML file.
 * Construction fixes the file path and calls Load, which sets the defaults, lets the file's values
 * replace them and then unseals the logon digest. Save goes the other way, through private folder,
 * sealed digest, document and file replacement, and stops at the first failure. The digest travels
 * with the server address it was saved for, and Load and Save share a cache of the last sealed
 * text.
 */
#include "brelvantopc/core/config.h"

#include "brelvantopc/core/config_file.h"
#include "brelvantopc/core/config_paths.h"
#include "brelvantopc/core/config_values.h"
#include "brelvantopc/core/config_xml.h"
#include "platform/protect/protect.h"
#include "platform/text/wide_text.h"

#include <iterator>
#include <utility>

CConfig* g_pConfig = nullptr;

namespace {

constexpr const char* config_file_name = "Config.xml";
constexpr const char* key_file_name = "protect.key";

// The frame-size table from the smallest to the largest, the order the settings list them in.
const FrameSizeEntry frame_sizes[] = {
    {L"640x360 360P", 640, 360},   {L"640x480 VGA", 640, 480},     {L"720x480 480P", 720, 480},
    {L"768x576 HDTV", 768, 576},   {L"1024x768 XGA", 1024, 768},   {L"1280x720 720P", 1280, 720},
    {L"1920x1080 1080P", 1920, 1080},
};

// The sealed text: the digest, then a line break and the server address it was saved for.
std::string sealed_plain(const std::wstring& digest, const std::wstring& server) {
    // The line break can part the two because a digest of hexadecimal digits holds none.
    return platform::narrow(digest) + "\n" + platform::narrow(server);
}

// Text without a line break is all digest and leaves the server empty, so DigestServes then
// accepts no address for it.
void split_sealed_plain(const std::string& plain, std::wstring& digest, std::wstring& server) {
    const std::size_t line = plain.find('\n');
    digest = platform::widen(plain.substr(0, line));
    server = line == std::string::npos ? std::wstring() : platform::widen(plain.substr(line + 1));
}

constexpr int32_t default_frame_width = 1920;
constexpr int32_t default_frame_height = 1080;

}  // namespace

ConfigLocations UserConfigLocations(const std::string& programFolder, const std::wstring& defaultServerURL) {
    ConfigLocations locations;
    locations.strUserFolder = brelvantopc::UserConfigFolder();
    locations.strProgramFolder = programFolder;
    locations.strDefaultServerURL = defaultServerURL;
    std::string home = brelvantopc::HomeFolder();
    if (!home.empty()) locations.strDefaultSaveFolder = platform::widen(home + "/temp");
    return locations;
}

CConfig::CConfig(ConfigLocations locations) : m_locations(std::move(locations)) {
    m_listFrameSize.assign(std::begin(frame_sizes), std::end(frame_sizes));
    // With no user folder the path stays empty: Load then turns to the program folder, and Save
    // returns CONFIG_FOLDER_FAILED.
    if (!m_locations.strUserFolder.empty()) m_strFilePath = m_locations.strUserFolder + "/" + config_file_name;
    Load();
}

CConfig::~CConfig() {
    for (std::unique_ptr<CSceneBase>& scene : m_listScene) scene->RemoveAll();
    m_listScene.clear();
}

std::string CConfig::KeyPath() const { return m_locations.strUserFolder + "/" + key_file_name; }

// The frame-size table, the file path and m_nLastResult are not reset here, so they outlive a
// reload.
void CConfig::ApplyDefaults() {
    m_strServerURL = m_locations.strDefaultServerURL;
    m_strAccount.clear();
    m_strEncPassword.clear();
    m_strEncPasswordServer.clear();
    m_nFrameSizeCX = default_frame_width;
    m_nFrameSizeCY = default_frame_height;
    m_nBitrate = 3072;
    m_nFramerate = 25;
    m_nKeyframeInterval = 3;
    m_strLocalSaveFolder = m_locations.strDefaultSaveFolder;
    m_listDeInterlaceVideoDevice.clear();
    m_strMicAudioDevice.clear();
    m_strSpkAudioDevice.clear();
    m_fMicGain = 0.5f;
    m_fSpkGain = 0.2f;
    m_listScene.clear();
    m_bUseIpp = 1;
    m_bCloseAero = 1;
    m_bAutoPWD = 0;
    m_bAutoLogon = 0;
    m_strSealedEncPassword.clear();
    m_strSealedPlain.clear();
}

// One capture-device source covering a 1280 x 720 area.
void CConfig::AddDefaultScene() {
    auto scene = std::make_unique<CSceneBase>();
    auto source = std::make_unique<SceneSource>();
    source->nType = SOURCE_TYPE_DEVICE;
    source->strSourceName = L"Integrated Camera";
    source->rect = SceneRect{0, 0, 1280, 720};
    source->bKeepRatio = false;
    source->bVisible = true;
    // release() gives up ownership, so from here on the scene, not this function, answers for the
    // source.
    scene->AddSource(source.release());
    m_listScene.push_back(std::move(scene));
}

void CConfig::Load() {
    ApplyDefaults();
    // The program folder's file is the starting point only while the user has none of their own; a
    // damaged file of the user's gives the defaults.
    std::string path = m_strFilePath;
    // ConfigFileExists looks at the name alone, so a user file that exists but cannot be read
    // still keeps the program folder's file out.
    if ((path.empty() || !brelvantopc::ConfigFileExists(path)) && !m_locations.strProgramFolder.empty()) {
        path = m_locations.strProgramFolder + "/" + config_file_name;
    }
    std::string text;
    bool found = !path.empty() && brelvantopc::ReadConfigFile(path, text);
    std::string stored_password;
    if (found && brelvantopc::config_xml::ReadConfig(text, *this, stored_password)) {
        if (brelvantopc::config_values::IsClearDigest(stored_password)) {
            // An older file's digest in the clear: taken as it is, sealed at the next save.
            m_strEncPassword = platform::widen(stored_password);
        } else if (!stored_password.empty()) {
            std::string plain;
            // A failed unseal is no error for Load: the other settings stay as read, and neither
            // the digest nor the cache is set from the file.
            if (platform::protect::unseal(KeyPath(), stored_password, plain) == platform::protect::result::ok) {
                split_sealed_plain(plain, m_strEncPassword, m_strEncPasswordServer);
                m_strSealedEncPassword = stored_password;
                m_strSealedPlain = plain;
            }
        }
    }
    // The main window restores and saves the first scene: there is always one.
    if (m_listScene.empty()) AddDefaultScene();
}

bool CConfig::SealedEncPassword(std::string& sealed) {
    sealed.clear();
    // Having no digest counts as success with an empty sealed text, so Save goes on; false is kept
    // for a seal that failed.
    if (m_strEncPassword.empty()) return true;
    const std::string plain = sealed_plain(m_strEncPassword, m_strEncPasswordServer);
    // The comparison covers digest and server together, so a change of address alone makes a
    // different plain text and forces a new seal.
    if (!m_strSealedEncPassword.empty() && m_strSealedPlain == plain) {
        sealed = m_strSealedEncPassword;
        return true;
    }
    if (platform::protect::seal(KeyPath(), plain, sealed) != platform::protect::result::ok) return false;
    m_strSealedEncPassword = sealed;
    m_strSealedPlain = plain;
    return true;
}

int CConfig::Save() {
    // The folder comes first because the sealing key and the new file both belong in it.
    if (m_strFilePath.empty() || !brelvantopc::MakePrivateFolder(m_locations.strUserFolder)) {
        return m_nLastResult = CONFIG_FOLDER_FAILED;
    }
    std::string sealed;
    if (!SealedEncPassword(sealed)) return m_nLastResult = CONFIG_SEAL_FAILED;
    std::string document = brelvantopc::config_xml::WriteConfig(*this, sealed);
    if (!brelvantopc::ReplaceConfigFile(m_strFilePath, document)) return m_nLastResult = CONFIG_WRITE_FAILED;
    return m_nLastResult = CONFIG_OK;
}

bool CConfig::DigestServes(const std::wstring& serverURL) const {
    // The test for an empty address is needed because a digest of unknown origin has an empty
    // m_strEncPasswordServer, which would otherwise equal an empty serverURL.
    return !m_strEncPassword.empty() && !serverURL.empty() && m_strEncPasswordServer == serverURL;
}

bool CConfig::IsDeinterlaceDevice(const std::wstring& deviceName) const {
    for (const std::wstring& name : m_listDeInterlaceVideoDevice) {
        if (name == deviceName) return true;
    }
    return false;
}

// The whole label must match: "1280x720 720P" gives 1280 and 720, while "1280x720" matches no
// entry and gives 1920 and 1080.
void CConfig::LookupFrameSize(const std::wstring& label, int32_t& width, int32_t& height) const {
    for (const FrameSizeEntry& entry : m_listFrameSize) {
        if (entry.strLabel == label) {
            width = entry.nWidth;
            height = entry.nHeight;
            return;
        }
    }
    width = default_frame_width;
    height = default_frame_height;
}
