/*
 * Maps a CConfig to and from a pugixml document. Reading parses the text, checks it, then looks up
 * each setting by element name and collects the repeated elements (devices, scenes, sources) in
 * document order. Writing starts from a small template and appends elements in a fixed order,
 * settings before scenes. Both directions share the element names and the conditions on a source's
 * type, so a name changed on one side only makes the reader find nothing and silently keep the
 * default. EncPassword travels beside the config as a separate string in both directions.
 */
#include "brelvantopc/core/config_xml.h"

#include "brelvantopc/core/config.h"
#include "brelvantopc/core/config_values.h"
#include "platform/text/wide_text.h"

#include <pugixml.hpp>

#include <memory>

namespace brelvantopc::config_xml {

namespace {

using config_values::FormatGain;
using config_values::FormatInteger;
using config_values::ReadGain;
using config_values::ReadInteger;

// The starting tree of WriteConfig: the declaration and an empty root to append to.
constexpr const char* document_template = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config></Config>";

// Reading: each helper changes the member only when the element is there.

bool read_text(pugi::xml_node parent, const char* name, std::string& value) {
    // child() gives the first element of that name, so a duplicate further down is ignored.
    pugi::xml_node element = parent.child(name);
    if (!element) return false;
    // An element that is present but empty yields "" and still replaces the default; only a
    // missing element keeps it.
    value = element.text().get();
    return true;
}

// Picks the std::string overload through the local `text`, and widens only after that call has
// reported the element present.
void read_text(pugi::xml_node parent, const char* name, std::wstring& value) {
    std::string text;
    if (read_text(parent, name, text)) value = platform::widen(text);
}

// The result tells a stored 0 from a missing element, which the helpers built on it need before
// they convert or reject the number.
bool read_integer(pugi::xml_node parent, const char* name, int32_t& value) {
    std::string text;
    if (!read_text(parent, name, text)) return false;
    value = ReadInteger(text);
    return true;
}

// Unsigned values are stored as signed numbers, the counterpart of the cast in write_source:
// 0xFF000000 is written as -16777216, and the cast here turns it back into 0xFF000000.
void read_integer(pugi::xml_node parent, const char* name, uint32_t& value) {
    int32_t number = 0;
    if (read_integer(parent, name, number)) value = static_cast<uint32_t>(number);
}

// A template, so that the reference can bind to whatever type the flag member has. Any nonzero
// number counts as set, so a 2 in the file is written back as 1.
template <typename Flag>
void read_flag(pugi::xml_node parent, const char* name, Flag& value) {
    int32_t number = 0;
    if (read_integer(parent, name, number)) value = number != 0;
}

void read_gain(pugi::xml_node parent, const char* name, float& value) {
    std::string text;
    if (read_text(parent, name, text)) value = ReadGain(text);
}

// A frame size is taken only when it is there and positive: a size of 0 or less would leave the
// compositor without a canvas and the encoder unopened.
void read_frame_size(pugi::xml_node parent, const char* name, int32_t& value) {
    int32_t number = 0;
    // Each axis is judged alone: with FrameSizeCX 0 and FrameSizeCY 720, the width keeps its
    // default and the height becomes 720.
    if (read_integer(parent, name, number) && number > 0) value = number;
}

// The style has no element of its own; its values lie directly in the SceneSource element, so
// `element` is the same node that read_source works on.
void read_text_style(pugi::xml_node element, TxtStyle& style) {
    read_text(element, "FaceName", style.strFaceName);
    read_integer(element, "rgbColor", style.rgbColor);
    read_flag(element, "Bold", style.bBold);
    read_flag(element, "Italic", style.bItalic);
    read_flag(element, "UnderLine", style.bUnderLine);
    read_flag(element, "StrikeOut", style.bStrikeOut);
    read_flag(element, "Hollow", style.bHollow);
    read_integer(element, "MoveSpeed", style.nMoveSpeed);
    read_integer(element, "MoveDirection", style.nMoveDirection);
}

std::unique_ptr<SceneSource> read_source(pugi::xml_node element) {
    auto source = std::make_unique<SceneSource>();
    // The type has to be read before the rest, because it decides below whether the text style or
    // the alpha is looked up.
    read_integer(element, "type", source->nType);
    read_text(element, "SourceName", source->strSourceName);
    SceneRect rect;
    read_integer(element, "Left", rect.left);
    read_integer(element, "Top", rect.top);
    read_integer(element, "Right", rect.right);
    read_integer(element, "Bottom", rect.bottom);
    source->rect = rect;
    read_flag(element, "KeepRatio", source->bKeepRatio);
    read_flag(element, "Visible", source->bVisible);
    // write_source saves these values under the same two conditions. For other types the members
    // keep what the new SceneSource gave them, even if the file holds such elements.
    if (source->nType == SOURCE_TYPE_TEXT) read_text_style(element, source->txtStyle);
    if (source->nType == SOURCE_TYPE_PICTURE) read_integer(element, "Alpha", source->nAlpha);
    return source;
}

// Appends to m_listScene without clearing it, so scenes already in `config` stay in front of those
// read. A Scene element with no SceneSource still becomes a scene, one without sources.
void read_scenes(pugi::xml_node root, CConfig& config) {
    for (pugi::xml_node scene_element : root.children("Scene")) {
        auto scene = std::make_unique<CSceneBase>();
        for (pugi::xml_node source_element : scene_element.children("SceneSource")) {
            // release() gives up ownership, so AddSource must take it over; the scene holds its
            // sources in unique_ptr.
            scene->AddSource(read_source(source_element).release());
        }
        config.m_listScene.push_back(std::move(scene));
    }
}

// Elements are found by name, so their order in the file does not matter here. `storedEncPassword`
// keeps the caller's value when the element is missing.
void read_settings(pugi::xml_node root, CConfig& config, std::string& storedEncPassword) {
    read_text(root, "ServerURL", config.m_strServerURL);
    read_text(root, "Account", config.m_strAccount);
    read_text(root, "EncPassword", storedEncPassword);
    read_flag(root, "AutoPWD", config.m_bAutoPWD);
    read_flag(root, "AutoLogon", config.m_bAutoLogon);
    read_text(root, "LocalSaveFolder", config.m_strLocalSaveFolder);
    read_frame_size(root, "FrameSizeCX", config.m_nFrameSizeCX);
    read_frame_size(root, "FrameSizeCY", config.m_nFrameSizeCY);
    read_integer(root, "Bitrate", config.m_nBitrate);
    read_integer(root, "Framerate", config.m_nFramerate);
    read_integer(root, "KeyframeInterval", config.m_nKeyframeInterval);
    read_flag(root, "UseIpp", config.m_bUseIpp);
    read_flag(root, "CloseAero", config.m_bCloseAero);
    read_text(root, "MicAudioDevice", config.m_strMicAudioDevice);
    read_text(root, "SpkAudioDevice", config.m_strSpkAudioDevice);
    read_gain(root, "MicGain", config.m_fMicGain);
    read_gain(root, "SpkGain", config.m_fSpkGain);
    // A list is stored as one element per entry under a repeated name, so it needs a loop over the
    // children where read_text would see only the first.
    for (pugi::xml_node device : root.children("DeInterlaceVideoDevice")) {
        config.m_listDeInterlaceVideoDevice.push_back(platform::widen(device.text().get()));
    }
}

// Writing: one element per value, appended in file order.

void write_text(pugi::xml_node parent, const char* name, const std::string& value) {
    // An empty value still leaves an element behind, so that reading it back gives "" and not the
    // default. Characters such as '&' and '<' are escaped by pugixml when the document is saved.
    parent.append_child(name).text().set(value.c_str());
}

void write_text(pugi::xml_node parent, const char* name, const std::wstring& value) {
    write_text(parent, name, platform::narrow(value));
}

void write_integer(pugi::xml_node parent, const char* name, int32_t value) {
    write_text(parent, name, FormatInteger(value));
}

void write_flag(pugi::xml_node parent, const char* name, bool value) { write_integer(parent, name, value ? 1 : 0); }

void write_source(pugi::xml_node scene_element, const SceneSource& source) {
    pugi::xml_node element = scene_element.append_child("SceneSource");
    write_integer(element, "type", source.nType);
    write_text(element, "SourceName", source.strSourceName);
    write_integer(element, "Left", source.rect.left);
    write_integer(element, "Top", source.rect.top);
    write_integer(element, "Right", source.rect.right);
    write_integer(element, "Bottom", source.rect.bottom);
    write_flag(element, "KeepRatio", source.bKeepRatio);
    write_flag(element, "Visible", source.bVisible);
    if (source.nType == SOURCE_TYPE_TEXT) {
        const TxtStyle& style = source.txtStyle;
        write_text(element, "FaceName", style.strFaceName);
        // write_integer takes a signed number; the uint32_t overload of read_integer undoes this
        // cast.
        write_integer(element, "rgbColor", static_cast<int32_t>(style.rgbColor));
        write_flag(element, "Bold", style.bBold);
        write_flag(element, "Italic", style.bItalic);
        write_flag(element, "UnderLine", style.bUnderLine);
        write_flag(element, "StrikeOut", style.bStrikeOut);
        write_flag(element, "Hollow", style.bHollow);
        write_integer(element, "MoveSpeed", style.nMoveSpeed);
        write_integer(element, "MoveDirection", style.nMoveDirection);
    }
    if (source.nType == SOURCE_TYPE_PICTURE) write_integer(element, "Alpha", source.nAlpha);
}

// The password text goes out exactly as passed in, and its element is written even when the text
// is empty.
void write_settings(pugi::xml_node root, const CConfig& config, const std::string& sealedEncPassword) {
    write_text(root, "ServerURL", config.m_strServerURL);
    write_text(root, "Account", config.m_strAccount);
    write_text(root, "EncPassword", sealedEncPassword);
    write_flag(root, "AutoPWD", config.m_bAutoPWD);
    write_flag(root, "AutoLogon", config.m_bAutoLogon);
    write_text(root, "LocalSaveFolder", config.m_strLocalSaveFolder);
    write_integer(root, "FrameSizeCX", config.m_nFrameSizeCX);
    write_integer(root, "FrameSizeCY", config.m_nFrameSizeCY);
    write_integer(root, "Bitrate", config.m_nBitrate);
    write_integer(root, "Framerate", config.m_nFramerate);
    write_integer(root, "KeyframeInterval", config.m_nKeyframeInterval);
    write_flag(root, "UseIpp", config.m_bUseIpp);
    write_flag(root, "CloseAero", config.m_bCloseAero);
    write_text(root, "MicAudioDevice", config.m_strMicAudioDevice);
    write_text(root, "SpkAudioDevice", config.m_strSpkAudioDevice);
    // Gains go out as text made by FormatGain, as write_integer would lose the fraction.
    write_text(root, "MicGain", FormatGain(config.m_fMicGain));
    write_text(root, "SpkGain", FormatGain(config.m_fSpkGain));
    for (const std::wstring& device : config.m_listDeInterlaceVideoDevice) {
        write_text(root, "DeInterlaceVideoDevice", device);
    }
}

// Collects the output of document.save. pugixml may deliver it in several pieces that are not
// null-terminated, hence the append with an explicit size.
class string_writer : public pugi::xml_writer {
public:
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    std::string text;
};

}  // namespace

bool ReadConfig(std::string_view text, CConfig& config, std::string& storedEncPassword) {
    pugi::xml_document document;
    // A text made of white space alone is kept, as a blank source name was saved.
    unsigned int options = pugi::parse_default | pugi::parse_ws_pcdata_single;
    // The encoding is fixed to UTF-8, so pugixml does not guess it from the first bytes.
    pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    pugi::xml_node root = document.document_element();
    // After a parse error pugixml keeps the nodes read so far, so having a root is no proof of a
    // good document. Both tests come before the first read, which is what keeps `config` unchanged
    // on failure. The root's name is not checked.
    if (!parsed || !root) return false;
    read_settings(root, config, storedEncPassword);
    read_scenes(root, config);
    return true;
}

std::string WriteConfig(const CConfig& config, const std::string& sealedEncPassword) {
    pugi::xml_document document;
    // By default pugixml drops the declaration while parsing. parse_declaration keeps it in the
    // tree, so that save writes this one, with its encoding, and not a default one without.
    document.load_string(document_template, pugi::parse_default | pugi::parse_declaration);
    pugi::xml_node root = document.document_element();
    write_settings(root, config, sealedEncPassword);
    for (const std::unique_ptr<CSceneBase>& scene : config.m_listScene) {
        pugi::xml_node scene_element = root.append_child("Scene");
        for (const std::unique_ptr<SceneSource>& source : scene->m_listSource) write_source(scene_element, *source);
    }
    string_writer writer;
    // Saved as UTF-8, as the declaration says and ReadConfig expects. The tabs and line breaks
    // between elements do no harm on reading, since white space is kept only where it is an
    // element's sole content.
    document.save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
    return writer.text;
}

}  // namespace brelvantopc::config_xml
