/*
 * Drives CConfig through real files: a test writes Config.xml by hand or lets Save write it, then
 * loads it into a fresh CConfig and compares. A ConfigFolder supplies the user and program
 * folders, so whatever a second load() returns has passed through the disk. The key file beside
 * Config.xml ties the digest tests together, since both sealing in Save and unsealing on load
 * depend on it. Programs such as xmllint and ls judge the results independently of the code under
 * test. Number reading, scene ownership and the folders taken from the environment are tested
 * directly, and environment changes are undone because the whole process shares them.
 */
#include "brelvantopc/core/config.h"
#include "brelvantopc/core/config_paths.h"
#include "brelvantopc/core/config_values.h"
#include "platform/text/wide_text.h"
#include "config_fixture.h"
#include "tests/support/peer_programs.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using config_testing::ConfigFolder;
using config_testing::default_save_folder;
using config_testing::default_server_url;
using zorv::testing::run_program;

namespace {

// A digest in clear form, 32 hex digits. Tests look for these same digits in the saved bytes,
// where the literals are narrow copies of this value, so a change here must be made there too.
const std::wstring digest = L"9098b617171e5464c43a69093fed6963";

// The children go in as raw markup without escaping, so a case can supply entities, repeated
// elements or an unclosed tag.
std::string document(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config>" + children + "</Config>";
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// keeps the set-id and sticky bits as well, so equality with 0700 also rules those out. A path
// that cannot be examined gives 0, which equals none of the modes expected here.
mode_t mode_of(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The size assertions guard the indexing below them. A failing ASSERT leaves only this helper, so
// the calling test carries on with its remaining checks.
void expect_default_scene(const CConfig& config) {
    ASSERT_EQ(config.m_listScene.size(), 1u);
    ASSERT_EQ(config.m_listScene[0]->m_listSource.size(), 1u);
    const SceneSource& source = *config.m_listScene[0]->m_listSource[0];
    EXPECT_EQ(source.nType, SOURCE_TYPE_DEVICE);
    EXPECT_EQ(source.strSourceName, L"Integrated Camera");
    EXPECT_EQ(source.rect, (SceneRect{0, 0, 1280, 720}));
    EXPECT_FALSE(source.bKeepRatio);
    EXPECT_TRUE(source.bVisible);
}

// The server address and the save folder come from the ConfigLocations that the fixture passes in;
// the other values do not depend on the fixture. A change to a built-in default has to be repeated
// here.
void expect_default_settings(const CConfig& config) {
    EXPECT_EQ(config.m_strServerURL, default_server_url);
    EXPECT_EQ(config.m_strAccount, L"");
    EXPECT_EQ(config.m_strEncPassword, L"");
    EXPECT_EQ(config.m_nFrameSizeCX, 1920);
    EXPECT_EQ(config.m_nFrameSizeCY, 1080);
    EXPECT_EQ(config.m_nBitrate, 3072);
    EXPECT_EQ(config.m_nFramerate, 25);
    EXPECT_EQ(config.m_nKeyframeInterval, 3);
    EXPECT_EQ(config.m_strLocalSaveFolder, default_save_folder);
    EXPECT_TRUE(config.m_listDeInterlaceVideoDevice.empty());
    EXPECT_EQ(config.m_strMicAudioDevice, L"");
    EXPECT_EQ(config.m_strSpkAudioDevice, L"");
    EXPECT_EQ(config.m_fMicGain, 0.5f);
    EXPECT_EQ(config.m_fSpkGain, 0.2f);
    EXPECT_EQ(config.m_bUseIpp, 1);
    EXPECT_EQ(config.m_bCloseAero, 1);
    EXPECT_EQ(config.m_bAutoPWD, 0);
    EXPECT_EQ(config.m_bAutoLogon, 0);
}

// Returns an owning raw pointer, because AddSource takes one. Nothing here frees it, so the caller
// has to hand it to a scene. Members not set here keep the values SceneSource is constructed with,
// such as visible and keeping its ratio.
SceneSource* new_source(int32_t type, const std::wstring& name, SceneRect rect) {
    auto* source = new SceneSource;
    source->nType = type;
    source->strSourceName = name;
    source->rect = rect;
    return source;
}

// A configuration that differs from the defaults everywhere, with every kind of source.
void fill(CConfig& config) {
    // The golden file holds these exact values, so a change here needs the same change there. The
    // account mixes Chinese text with <, >, & and quotes to exercise both the encoding and the
    // escaping of markup.
    config.m_strServerURL = L"http://live.example:8080/service";
    config.m_strAccount = L"主播 <one> & \"two\"";
    // Left empty so that the golden comparison has no sealed text in it, which would depend on the
    // key in the folder. Tests that need a digest set one after calling fill.
    config.m_strEncPassword = L"";
    config.m_bAutoPWD = 1;
    config.m_bAutoLogon = 0;
    config.m_strLocalSaveFolder = L"/srv/录像";
    config.m_nFrameSizeCX = 1280;
    config.m_nFrameSizeCY = 720;
    config.m_nBitrate = 1500;
    config.m_nFramerate = 30;
    config.m_nKeyframeInterval = 2;
    config.m_bUseIpp = 0;
    config.m_bCloseAero = 0;
    config.m_strMicAudioDevice = L"alsa_input.usb-mic";
    config.m_strSpkAudioDevice = L"alsa_output.pci-speakers";
    config.m_fMicGain = 0.75f;
    // One third has no exact form in six decimals: it is written as 0.333333 and comes back as a
    // slightly different float. This is why expect_same does not compare gains directly.
    config.m_fSpkGain = 1.0f / 3.0f;
    // Two names that differ only in case must both survive, so a saver or loader that merged them
    // would be caught.
    config.m_listDeInterlaceVideoDevice = {L"Capture Card A", L"capture card a"};
    config.m_listScene.clear();

    // The first scene covers the optional parts of a source: an alpha on the picture, and a style
    // on the text.
    auto first = std::make_unique<CSceneBase>();
    SceneSource* picture = new_source(SOURCE_TYPE_PICTURE, L"/pictures/logo.png", {10, 20, 110, 70});
    picture->nAlpha = 128;
    picture->bKeepRatio = true;
    first->AddSource(picture);
    SceneSource* text = new_source(SOURCE_TYPE_TEXT, L"欢迎 welcome", {0, 300, 720, 340});
    // Neighbouring numbers in this list differ, so two style members swapped by the writer would
    // show up against the golden file.
    text->txtStyle = TxtStyle{L"微软雅黑", 0x00ff8000, 1, 0, 1, 0, 1, 4, -1};
    text->bVisible = false;
    first->AddSource(text);
    config.m_listScene.push_back(std::move(first));

    // The second scene holds the kinds without alpha or style. The screen source has an empty name
    // and a rectangle starting at -5, so an empty text and negative coordinates have to pass
    // through the file as well.
    auto second = std::make_unique<CSceneBase>();
    SceneSource* camera = new_source(SOURCE_TYPE_DEVICE, L"Integrated Camera", {0, 0, 720, 405});
    camera->bKeepRatio = false;
    second->AddSource(camera);
    second->AddSource(new_source(SOURCE_TYPE_SCREEN, L"", {-5, -5, 360, 203}));
    config.m_listScene.push_back(std::move(second));
}

// Compares a configuration with one that has been through the file. The scenes are compared by
// content and position, because each configuration holds its own source objects.
void expect_same(const CConfig& a, const CConfig& b) {
    EXPECT_EQ(a.m_strServerURL, b.m_strServerURL);
    EXPECT_EQ(a.m_strAccount, b.m_strAccount);
    EXPECT_EQ(a.m_strEncPassword, b.m_strEncPassword);
    EXPECT_EQ(a.m_nFrameSizeCX, b.m_nFrameSizeCX);
    EXPECT_EQ(a.m_nFrameSizeCY, b.m_nFrameSizeCY);
    EXPECT_EQ(a.m_nBitrate, b.m_nBitrate);
    EXPECT_EQ(a.m_nFramerate, b.m_nFramerate);
    EXPECT_EQ(a.m_nKeyframeInterval, b.m_nKeyframeInterval);
    EXPECT_EQ(a.m_strLocalSaveFolder, b.m_strLocalSaveFolder);
    EXPECT_EQ(a.m_listDeInterlaceVideoDevice, b.m_listDeInterlaceVideoDevice);
    EXPECT_EQ(a.m_strMicAudioDevice, b.m_strMicAudioDevice);
    EXPECT_EQ(a.m_strSpkAudioDevice, b.m_strSpkAudioDevice);
    // Gains are compared in their saved form. The file keeps six decimals, so 1/3 returns as
    // 0.333333, unequal as a float but equal once both are formatted.
    EXPECT_EQ(brelvantopc::config_values::FormatGain(a.m_fMicGain),
              brelvantopc::config_values::FormatGain(b.m_fMicGain));
    EXPECT_EQ(brelvantopc::config_values::FormatGain(a.m_fSpkGain),
              brelvantopc::config_values::FormatGain(b.m_fSpkGain));
    EXPECT_EQ(a.m_bUseIpp, b.m_bUseIpp);
    EXPECT_EQ(a.m_bCloseAero, b.m_bCloseAero);
    EXPECT_EQ(a.m_bAutoPWD, b.m_bAutoPWD);
    EXPECT_EQ(a.m_bAutoLogon, b.m_bAutoLogon);
    // The sizes must agree before the loop indexes both lists with the same i; the inner assertion
    // does the same for j.
    ASSERT_EQ(a.m_listScene.size(), b.m_listScene.size());
    for (std::size_t i = 0; i < a.m_listScene.size(); ++i) {
        const auto& sources_a = a.m_listScene[i]->m_listSource;
        const auto& sources_b = b.m_listScene[i]->m_listSource;
        ASSERT_EQ(sources_a.size(), sources_b.size()) << "scene " << i;
        for (std::size_t j = 0; j < sources_a.size(); ++j) {
            EXPECT_EQ(*sources_a[j], *sources_b[j]) << "scene " << i << " source " << j;
        }
    }
}

// Evaluates an XPath expression with xmllint and returns its printed result. A failed run yields a
// text that matches no expected value, so the caller's comparison fails and shows the cause.
// Trailing newlines are dropped because the program ends its output with one.
std::string xpath(const std::string& file, const std::string& expression) {
    std::string output;
    if (run_program({"xmllint", "--xpath", expression, file}, &output) != 0) return "xmllint failed";
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

}  // namespace

// The fixture creates only an empty program folder, so neither place has a Config.xml to read.
TEST(Config, NoFileGivesTheDefaultsAndTheDefaultScene) {
    ConfigFolder folder;
    auto config = folder.load();
    expect_default_settings(*config);
    expect_default_scene(*config);
}

// Each case is a per-user Config.xml and what it must load as.
TEST(Config, LoadCases) {
    // The text is written as the user's file and check inspects the loaded result. A failing
    // ASSERT inside a check leaves only that lambda, so the later cases still run.
    struct Case {
        const char* name;
        std::string text;
        std::function<void(const CConfig&)> check;
    };
    const Case cases[] = {
        {"empty root: defaults, a usable frame size and the default scene", document(""),
         [](const CConfig& c) {
             // An empty but well-formed document ends up the same as having no file at all.
             expect_default_settings(c);
             expect_default_scene(c);
         }},
        {"malformed: defaults and the default scene", document("<Account>x</Account>").substr(0, 60),
         [](const CConfig& c) {
             // The cut falls inside the closing tag: the declaration takes 38 characters, <Config>
             // 8, <Account> 9 and x 1, which makes 56, so 60 characters end in "</Ac". The account
             // had been read in full by then, yet it must not be kept: a damaged file contributes
             // nothing.
             expect_default_settings(c);
             expect_default_scene(c);
         }},
        {"no root element", "<?xml version=\"1.0\"?>",
         [](const CConfig& c) {
             // A declaration with no element after it is treated like a damaged document.
             expect_default_settings(c);
             expect_default_scene(c);
         }},
        {"MicGain not a number", document("<MicGain>loud</MicGain><SpkGain> 0.75 dB</SpkGain>"),
         [](const CConfig& c) {
             // An element that is present but unreadable gives 0, not the default of 0.5; only a
             // missing element keeps its default. For the speaker gain the leading blank is
             // skipped and reading stops at " dB".
             EXPECT_EQ(c.m_fMicGain, 0.0f);
             EXPECT_EQ(c.m_fSpkGain, 0.75f);
         }},
        {"gains not finite", document("<MicGain>nan</MicGain><SpkGain>1e999</SpkGain>"),
         [](const CConfig& c) {
             // 1e999 is too large for a float. Both cases give 0, so that no NaN or infinity ends
             // up in a gain.
             EXPECT_EQ(c.m_fMicGain, 0.0f);
             EXPECT_EQ(c.m_fSpkGain, 0.0f);
         }},
        {"FrameSizeCY missing", document("<FrameSizeCX>640</FrameSizeCX>"),
         [](const CConfig& c) {
             // Each dimension falls back by itself, so 640 is kept beside a default height of
             // 1080.
             EXPECT_EQ(c.m_nFrameSizeCX, 640);
             EXPECT_EQ(c.m_nFrameSizeCY, 1080);
         }},
        {"frame sizes zero and negative", document("<FrameSizeCX>0</FrameSizeCX><FrameSizeCY>-720</FrameSizeCY>"),
         [](const CConfig& c) {
             // Unlike other numbers, a frame size has to be positive: 0 and -720 are replaced by
             // the defaults instead of being kept.
             EXPECT_EQ(c.m_nFrameSizeCX, 1920);
             EXPECT_EQ(c.m_nFrameSizeCY, 1080);
         }},
        {"frame size not a number, and one cut to 32 bits to a negative",
         document("<FrameSizeCX>wide</FrameSizeCX><FrameSizeCY>4294966296</FrameSizeCY>"),
         [](const CConfig& c) {
             // "wide" reads as 0. 4294966296 is 1000 short of 2^32, so its low 32 bits read as
             // -1000. The check for a positive size therefore has to come after the cut to 32
             // bits.
             EXPECT_EQ(c.m_nFrameSizeCX, 1920);
             EXPECT_EQ(c.m_nFrameSizeCY, 1080);
         }},
        {"numbers: blanks, signs, trailing text, 32-bit cut, 64-bit overflow, nothing",
         document("<Bitrate>  +2500kbps</Bitrate><Framerate>4294967326</Framerate>"
                  "<KeyframeInterval>99999999999999999999</KeyframeInterval>"
                  "<FrameSizeCX>\t800</FrameSizeCX><FrameSizeCY>600.9</FrameSizeCY>"),
         [](const CConfig& c) {
             // Leading blanks and a plus sign are accepted, and reading stops at the first
             // character that is not a digit, here the k of kbps.
             EXPECT_EQ(c.m_nBitrate, 2500);
             // 4294967326 is 2^32 + 30, so the low 32 bits leave 30.
             EXPECT_EQ(c.m_nFramerate, 30);
             EXPECT_EQ(c.m_nKeyframeInterval, -1);  // INT64_MAX keeps its low 32 bits
             EXPECT_EQ(c.m_nFrameSizeCX, 800);
             // Reading stops at the point, so 600.9 is cut to 600 and not rounded.
             EXPECT_EQ(c.m_nFrameSizeCY, 600);
         }},
        {"a number element with no text gives 0", document("<Bitrate/><Framerate></Framerate>"),
         [](const CConfig& c) {
             // An empty element counts as present: it gives 0 and not the defaults of 3072 and 25.
             // Both ways of writing an empty element behave alike.
             EXPECT_EQ(c.m_nBitrate, 0);
             EXPECT_EQ(c.m_nFramerate, 0);
         }},
        {"flags: any number but 0 is set", document("<UseIpp>0</UseIpp><CloseAero>x</CloseAero>"
                                                    "<AutoPWD>-3</AutoPWD><AutoLogon>2</AutoLogon>"),
         [](const CConfig& c) {
             // A flag is read as a number first, so "x" becomes 0 and clears a flag whose default
             // is 1. Other values are reduced to 1, so -3 and 2 both load as exactly 1.
             EXPECT_EQ(c.m_bUseIpp, 0);
             EXPECT_EQ(c.m_bCloseAero, 0);
             EXPECT_EQ(c.m_bAutoPWD, 1);
             EXPECT_EQ(c.m_bAutoLogon, 1);
         }},
        {"texts as they stand, blanks and entities included",
         document("<Account>  a &amp; b  </Account><SpkAudioDevice>   </SpkAudioDevice>"
                  "<ServerURL></ServerURL>"),
         [](const CConfig& c) {
             // Texts are not trimmed, and a text of blanks alone is kept too. This differs from
             // numbers, where leading blanks are skipped.
             EXPECT_EQ(c.m_strAccount, L"  a & b  ");
             EXPECT_EQ(c.m_strSpkAudioDevice, L"   ");
             // An empty element replaces the default address with an empty one; the default
             // applies only when the element is absent.
             EXPECT_EQ(c.m_strServerURL, L"");
         }},
        {"de-interlace names in document order",
         document("<DeInterlaceVideoDevice>B</DeInterlaceVideoDevice><Account>x</Account>"
                  "<DeInterlaceVideoDevice>A</DeInterlaceVideoDevice>"),
         [](const CConfig& c) {
             // B before A shows that the names are not sorted, and the Account between them shows
             // that the elements need not be adjacent.
             EXPECT_EQ(c.m_listDeInterlaceVideoDevice, (std::vector<std::wstring>{L"B", L"A"}));
         }},
        {"a picture without Alpha is opaque; a text source's Alpha is not read; only text takes a style",
         document("<Scene>"
                  "<SceneSource><type>0</type><SourceName>a.png</SourceName></SceneSource>"
                  "<SceneSource><type>2</type><SourceName>hi</SourceName><Alpha>10</Alpha>"
                  "<FaceName>F</FaceName><rgbColor>255</rgbColor><Bold>1</Bold><MoveSpeed>3</MoveSpeed>"
                  "</SceneSource>"
                  "<SceneSource><type>1</type><FaceName>F</FaceName><Bold>1</Bold><Alpha>10</Alpha>"
                  "<KeepRatio>0</KeepRatio><Visible>0</Visible>"
                  "<Left>1</Left><Top>2</Top><Right>3</Right><Bottom>4</Bottom></SceneSource>"
                  "<SceneSource><type>0</type><Alpha>7</Alpha></SceneSource>"
                  "</Scene>"),
         [](const CConfig& c) {
             // The four sources are, in order, a picture without alpha, a text with both alpha and
             // style, a source of type 1 with both, and a picture with alpha.
             ASSERT_EQ(c.m_listScene.size(), 1u);
             const auto& sources = c.m_listScene[0]->m_listSource;
             ASSERT_EQ(sources.size(), 4u);
             EXPECT_EQ(sources[0]->nAlpha, 255);
             EXPECT_EQ(sources[0]->strSourceName, L"a.png");
             EXPECT_TRUE(sources[0]->bKeepRatio);
             EXPECT_TRUE(sources[0]->bVisible);
             // The file says 10, but alpha is taken from pictures only, so the text source keeps
             // the constructed 255.
             EXPECT_EQ(sources[1]->nAlpha, 255);
             EXPECT_EQ(sources[1]->txtStyle.strFaceName, L"F");
             EXPECT_EQ(sources[1]->txtStyle.rgbColor, 255u);
             EXPECT_EQ(sources[1]->txtStyle.bBold, 1);
             EXPECT_EQ(sources[1]->txtStyle.nMoveSpeed, 3);
             // The style elements are present in the file for this source and must be passed over,
             // leaving the style as constructed.
             EXPECT_EQ(sources[2]->txtStyle, TxtStyle{});
             EXPECT_EQ(sources[2]->nAlpha, 255);
             EXPECT_FALSE(sources[2]->bKeepRatio);
             EXPECT_FALSE(sources[2]->bVisible);
             EXPECT_EQ(sources[2]->rect, (SceneRect{1, 2, 3, 4}));
             // This is the counterpart to the ignored values above: on a picture, the alpha in the
             // file is used.
             EXPECT_EQ(sources[3]->nAlpha, 7);
         }},
        {"scenes in document order; a scene of no sources is kept and no default is added",
         document("<Scene></Scene><Scene><SceneSource><type>3</type></SceneSource></Scene>"),
         [](const CConfig& c) {
             // The default scene is added only when the document has no Scene element, so an empty
             // Scene is enough to prevent it.
             ASSERT_EQ(c.m_listScene.size(), 2u);
             EXPECT_TRUE(c.m_listScene[0]->m_listSource.empty());
             ASSERT_EQ(c.m_listScene[1]->m_listSource.size(), 1u);
             EXPECT_EQ(c.m_listScene[1]->m_listSource[0]->nType, SOURCE_TYPE_SCREEN);
         }},
        {"no Scene element: the default scene", document("<Account>someone</Account>"),
         [](const CConfig& c) {
             // The default scene is supplied independently of the settings: the account from the
             // file stays in place.
             EXPECT_EQ(c.m_strAccount, L"someone");
             expect_default_scene(c);
         }},
        {"a missing element keeps its default", document("<Bitrate>800</Bitrate>"),
         [](const CConfig& c) {
             EXPECT_EQ(c.m_nBitrate, 800);
             EXPECT_EQ(c.m_strServerURL, default_server_url);
             EXPECT_EQ(c.m_strLocalSaveFolder, default_save_folder);
             EXPECT_EQ(c.m_fSpkGain, 0.2f);
         }},
    };
    // A new folder for each case keeps a Config.xml or a key from one case out of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFolder folder;
        folder.write_user_file(c.text);
        auto config = folder.load();
        c.check(*config);
    }
}

TEST(Config, ProgramFolderFileIsTheStartingPointUntilTheUserHasOne) {
    ConfigFolder folder;
    // write_file takes bytes, so a lambda called on the spot builds the vector from the text.
    ASSERT_TRUE(zorv::testing::write_file(folder.program_file(), [] {
        std::string text = document("<Account>from the program folder</Account><Bitrate>900</Bitrate>");
        return std::vector<uint8_t>(text.begin(), text.end());
    }()));
    // Kept to show after Save that the program folder's file has not changed by a single byte.
    const std::vector<uint8_t> program_bytes = zorv::testing::read_file(folder.program_file());

    auto seeded = folder.load();
    EXPECT_EQ(seeded->m_strAccount, L"from the program folder");
    EXPECT_EQ(seeded->m_nBitrate, 900);
    // The path already names the user's file although the settings came from the program folder;
    // this is where the next Save goes.
    EXPECT_EQ(seeded->FilePath(), folder.user_file());
    seeded->m_strAccount = L"mine";
    ASSERT_EQ(seeded->Save(), CONFIG_OK);
    EXPECT_EQ(zorv::testing::read_file(folder.program_file()), program_bytes);

    auto reloaded = folder.load();
    // Once the user has a file it wins over the program folder's, which still names the other
    // account.
    EXPECT_EQ(reloaded->m_strAccount, L"mine");
    EXPECT_EQ(reloaded->m_nBitrate, 900);

    // A damaged file of the user's gives the defaults, not the program folder's settings.
    folder.write_user_file(document("<Account>cut off"));
    auto damaged = folder.load();
    // 900 here would mean that loading had fallen back to the program folder. That file serves
    // only while the user has none, not when the user's own is damaged.
    EXPECT_EQ(damaged->m_strAccount, L"");
    EXPECT_EQ(damaged->m_nBitrate, 3072);
}

// The saved form: element order, value forms, no attributes. The file is checked by xmllint.
TEST(Config, SavedFileMatchesTheGoldenFile) {
    ConfigFolder folder;
    auto config = folder.load();
    fill(*config);
    ASSERT_EQ(config->Save(), CONFIG_OK);

    std::vector<uint8_t> golden = zorv::testing::read_file(BRELVANTOPC_TEST_DATA "/Config.golden.xml");
    // Checked first, so that a golden file that cannot be read is not mistaken for a wrong save.
    ASSERT_FALSE(golden.empty());
    // Compares the bytes, so line ends, indentation and element order count as much as the values.
    EXPECT_EQ(folder.read_user_file(), std::string(golden.begin(), golden.end()));

    const std::string file = folder.user_file();
    std::string errors;
    EXPECT_EQ(run_program({"xmllint", "--noout", file}, nullptr, &errors), 0) << errors;
    // Seventeen single settings, two de-interlace names and two scenes make 21. A new setting
    // changes this count and perhaps the positions checked below.
    EXPECT_EQ(xpath(file, "count(/Config/*)"), "21");
    EXPECT_EQ(xpath(file, "count(/Config/Scene)"), "2");
    EXPECT_EQ(xpath(file, "count(/Config/Scene/SceneSource)"), "4");
    EXPECT_EQ(xpath(file, "count(/Config/DeInterlaceVideoDevice)"), "2");
    EXPECT_EQ(xpath(file, "count(//@*)"), "0");
    EXPECT_EQ(xpath(file, "count(//SceneSource/FaceName)"), "1");
    EXPECT_EQ(xpath(file, "count(//SceneSource[type!=0]/Alpha)"), "0");
    // A text source has the 8 elements that each source carries plus 9 for the style, which makes
    // 17. The device source on the next line has the 8 alone.
    EXPECT_EQ(xpath(file, "count(//SceneSource[type=2]/*)"), "17");
    EXPECT_EQ(xpath(file, "count(//SceneSource[type=1]/*)"), "8");
    EXPECT_EQ(xpath(file, "string(/Config/MicGain)"), "0.750000");
    // SpkGain closes the 17 single settings, so the repeated elements start at position 18.
    EXPECT_EQ(xpath(file, "name(/Config/*[17])"), "SpkGain");
    EXPECT_EQ(xpath(file, "name(/Config/*[18])"), "DeInterlaceVideoDevice");
}

// The digest is set so that the sealed text takes part in the byte comparison: an unchanged digest
// must come out of the second save exactly as it went in.
TEST(Config, SaveLoadSaveIsByteIdentical) {
    ConfigFolder folder;
    auto config = folder.load();
    fill(*config);
    config->m_strEncPassword = digest;
    ASSERT_EQ(config->Save(), CONFIG_OK);
    const std::string first = folder.read_user_file();

    auto reloaded = folder.load();
    // Compared before the second save, so a value lost on loading is reported by name and not
    // merely as a difference in bytes.
    expect_same(*config, *reloaded);
    ASSERT_EQ(reloaded->Save(), CONFIG_OK);
    EXPECT_EQ(folder.read_user_file(), first);
}

// A locale whose decimal separator is a comma changes neither the file nor what it loads as.
TEST(Config, CommaDecimalLocaleChangesNothing) {
    ConfigFolder folder;
    // The locale is compiled into the test's own folder, so the machine needs localedef and the
    // de_DE source but not the installed locale.
    const std::string locales = folder.folder.file("locales");
    ASSERT_EQ(::mkdir(locales.c_str(), 0700), 0);
    std::string errors;
    ASSERT_EQ(run_program({"localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}, nullptr, &errors), 0)
        << errors;

    auto config = folder.load();
    fill(*config);
    ASSERT_EQ(config->Save(), CONFIG_OK);
    // The reference text is written before the locale changes; the text saved under the comma
    // locale must equal it.
    const std::string in_c_locale = folder.read_user_file();

    // A null pointer means the variable was not set, which has to be told apart from an empty
    // value when it is put back. The text is copied because changing the variable may invalidate
    // the pointer.
    const char* old_locpath = std::getenv("LOCPATH");
    std::string saved_locpath = old_locpath != nullptr ? old_locpath : "";
    ::setenv("LOCPATH", locales.c_str(), 1);
    // LOCPATH has to be in place before this call, since the C library looks there for the
    // compiled locale.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char formatted[32];
    // Proves that the comma is really in force. Without this check a locale that had not taken
    // effect would let the test pass without testing anything.
    std::snprintf(formatted, sizeof formatted, "%f", 0.5);
    EXPECT_STREQ(formatted, "0,500000") << "the locale is not in force";

    // Load and save both run under the comma locale, so both the reading and the writing of gains
    // are covered.
    auto reloaded = folder.load();
    int saved = reloaded->Save();
    const std::string in_comma_locale = folder.read_user_file();

    // The locale and LOCPATH belong to the whole process, so they are restored before the results
    // are checked; a failing check then cannot carry them into later tests.
    std::setlocale(LC_ALL, "C");
    if (old_locpath != nullptr) {
        ::setenv("LOCPATH", saved_locpath.c_str(), 1);
    } else {
        ::unsetenv("LOCPATH");
    }
    EXPECT_EQ(saved, CONFIG_OK);
    expect_same(*config, *reloaded);
    EXPECT_EQ(in_comma_locale, in_c_locale);
}

// A save killed at any moment leaves the last whole file: the one before it or the one it wrote.
TEST(Config, SaveKilledAtAnyMomentLeavesAWholeFile) {
    ConfigFolder folder;
    // A fixed seed repeats the sequence of delays, although the point a save has reached when the
    // signal arrives still varies with scheduling.
    std::mt19937 random(20261226);
    // The folder is shared by all rounds. From the second round on a file is already there, so the
    // wait ends at once and the kill may come before the child has saved anything; the earlier
    // round's file must then still load.
    for (int round = 0; round < 25; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must never return into the test framework. It loops until it is killed or
        // leaves through _exit, which runs no destructors and so leaves its copy of the folder
        // object alone.
        if (child == 0) {
            auto config = folder.load();
            for (int i = 0;; ++i) {
                // Two shapes of very different sizes, so that a torn file could not pass for either.
                bool large = i % 2 == 1;
                // The account names the shape, which tells the parent how many scenes a whole file
                // must hold.
                config->m_strAccount = large ? L"large" : L"small";
                config->m_listScene.clear();
                // The large shape has 60 scenes of 4 sources with 200 characters each, 48000 in
                // all; the small one has 2 times 4 times 3, which is 24.
                for (int s = 0; s < (large ? 60 : 2); ++s) {
                    auto scene = std::make_unique<CSceneBase>();
                    for (int k = 0; k < 4; ++k) {
                        scene->AddSource(new_source(SOURCE_TYPE_TEXT, std::wstring(large ? 200 : 3, L'字'), {k, k, k, k}));
                    }
                    config->m_listScene.push_back(std::move(scene));
                }
                // A failed save ends the child with a normal exit, which the parent tells apart
                // from death by signal and reports.
                if (config->Save() != CONFIG_OK) _exit(3);
            }
        }
        // Let the first save land, then kill the child somewhere in a later one.
        for (int wait = 0; wait < 2000 && ::access(folder.user_file().c_str(), F_OK) != 0; ++wait) ::usleep(1000);
        ::usleep(std::uniform_int_distribution<int>(0, 30000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child to be gone ensures that nothing writes to the folder while the
        // parent reads it.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: its save failed";

        auto loaded = folder.load();
        // A file that failed to parse would load as the defaults with an empty account, so it
        // lands in the other branch and fails the check for "large" there.
        if (loaded->m_strAccount == L"small") {
            EXPECT_EQ(loaded->m_listScene.size(), 2u) << "round " << round;
        } else {
            EXPECT_EQ(loaded->m_strAccount, L"large") << "round " << round << ": the file did not load whole";
            EXPECT_EQ(loaded->m_listScene.size(), 60u) << "round " << round;
        }
        std::string errors;
        EXPECT_EQ(run_program({"xmllint", "--noout", folder.user_file()}, nullptr, &errors), 0) << errors;
    }
}

// Follows the digest through the file: sealed by Save, opened again by a fresh load.
TEST(Config, DigestIsSealedInTheFileAndPlainInMemory) {
    ConfigFolder folder;
    auto config = folder.load();
    config->m_strEncPassword = digest;
    ASSERT_EQ(config->Save(), CONFIG_OK);

    const std::string file = folder.read_user_file();
    // Searches the whole file and not just the EncPassword element, so a clear copy anywhere in it
    // is found.
    EXPECT_EQ(file.find("9098b617171e5464c43a69093fed6963"), std::string::npos);
    // The prefix v1: marks the sealed form. XPath counts characters from 1.
    EXPECT_EQ(xpath(folder.user_file(), "substring(/Config/EncPassword, 1, 3)"), "v1:");
    EXPECT_EQ(folder.load()->m_strEncPassword, digest);

    // A changed digest is sealed anew.
    config->m_strEncPassword = L"0c9669ec677a29edba9daea8a68227df";
    ASSERT_EQ(config->Save(), CONFIG_OK);
    // Together with the load below, this shows that the new digest was sealed and that the earlier
    // sealed text was not simply written again.
    EXPECT_EQ(folder.read_user_file().find("0c9669ec677a29edba9daea8a68227df"), std::string::npos);
    EXPECT_EQ(folder.load()->m_strEncPassword, L"0c9669ec677a29edba9daea8a68227df");
}

// Losing the key costs only the digest; the other settings load as before.
TEST(Config, AnotherKeyGivesAnEmptyDigestAndKeepsTheRest) {
    ConfigFolder folder;
    auto config = folder.load();
    config->m_strEncPassword = digest;
    config->m_strAccount = L"presenter";
    ASSERT_EQ(config->Save(), CONFIG_OK);

    // The assertion also proves that the save had created a key file.
    ASSERT_EQ(::unlink(folder.key_file().c_str()), 0);
    auto without_key = folder.load();
    EXPECT_EQ(without_key->m_strEncPassword, L"");
    EXPECT_EQ(without_key->m_strAccount, L"presenter");

    // The replacement has a valid size and private mode, so the digest is refused for the key's
    // content and not for its permissions.
    std::vector<uint8_t> other_key(32, 0x5a);
    ASSERT_TRUE(zorv::testing::write_file(folder.key_file(), other_key));
    ASSERT_EQ(::chmod(folder.key_file().c_str(), 0600), 0);
    EXPECT_EQ(folder.load()->m_strEncPassword, L"");
}

// Lists what the EncPassword element may hold. Exactly 32 hex digits are accepted as a clear
// digest in either case, and the case is preserved. A trailing blank is not trimmed, so it makes
// 33 characters and the value is dropped, as is a single g among the digits. Text with the v1:
// prefix that cannot be unsealed also loads as empty.
TEST(Config, StoredPasswordForms) {
    struct Case {
        const char* stored;
        std::wstring loaded;
    };
    const Case cases[] = {
        {"9098b617171e5464c43a69093fed6963", digest},                         // clear, from an older file
        {"900150983CD24FB0D6963F7D28E17F72", L"900150983CD24FB0D6963F7D28E17F72"},
        {"900150983cd24fb0d6963f7d28e17f7", L""},                             // 31 digits
        {"9098b617171e5464c43a69093fed6963 ", L""},
        {"900150983cd24fb0d6963f7d28e17g72", L""},
        {"v1:AAAA", L""},
        {"secret", L""},
        {"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ConfigFolder folder;
        folder.write_user_file(document(std::string("<EncPassword>") + c.stored + "</EncPassword>"));
        EXPECT_EQ(folder.load()->m_strEncPassword, c.loaded);
    }
}

// Loading accepts the clear form, and the first save replaces it, so after that the digits no
// longer stand in the file.
TEST(Config, LegacyClearDigestIsSealedAtTheNextSave) {
    ConfigFolder folder;
    folder.write_user_file(document("<EncPassword>9098b617171e5464c43a69093fed6963</EncPassword>"));
    auto config = folder.load();
    EXPECT_EQ(config->m_strEncPassword, digest);
    ASSERT_EQ(config->Save(), CONFIG_OK);
    EXPECT_EQ(folder.read_user_file().find("9098b617171e5464c43a69093fed6963"), std::string::npos);
    EXPECT_EQ(folder.load()->m_strEncPassword, digest);
}

// The digest is sealed with the address it was saved for: an edited ServerURL does not carry it to
// another server, and a digest of unknown origin serves none.
TEST(Config, TheDigestServesOnlyTheServerItWasSavedFor) {
    const std::wstring saved_for = L"http://127.0.0.1:8080/";
    const std::wstring other = L"http://elsewhere.invalid/";
    ConfigFolder folder;
    auto config = folder.load();
    config->m_strServerURL = saved_for;
    config->m_strEncPassword = digest;
    // The digest and the address it belongs to are separate members and have to be set together;
    // DigestServes depends on the second one.
    config->m_strEncPasswordServer = saved_for;
    ASSERT_EQ(config->Save(), CONFIG_OK);

    auto reloaded = folder.load();
    EXPECT_EQ(reloaded->m_strEncPassword, digest);
    EXPECT_EQ(reloaded->m_strEncPasswordServer, saved_for);
    EXPECT_TRUE(reloaded->DigestServes(saved_for));
    EXPECT_FALSE(reloaded->DigestServes(other));
    // An empty address is not served even though a digest is loaded.
    EXPECT_FALSE(reloaded->DigestServes(L""));

    // ServerURL edited in the file: the digest stays bound to the old address.
    std::string file = folder.read_user_file();
    // The edit is made on the file's text and depends on how Save writes this element. The
    // assertion below stops the test if that form changes, since otherwise nothing would be
    // edited.
    const std::string url = "<ServerURL>http://127.0.0.1:8080/</ServerURL>";
    const std::size_t at = file.find(url);
    ASSERT_NE(at, std::string::npos);
    file.replace(at, url.size(), "<ServerURL>http://elsewhere.invalid/</ServerURL>");
    folder.write_user_file(file);
    auto edited = folder.load();
    EXPECT_EQ(edited->m_strServerURL, other);
    EXPECT_FALSE(edited->DigestServes(edited->m_strServerURL));

    // A re-bound digest is sealed anew.
    edited->m_strEncPasswordServer = other;
    // The digest itself is unchanged here and only its address differs, so Save must not reuse the
    // sealed text on the strength of the digest alone.
    ASSERT_EQ(edited->Save(), CONFIG_OK);
    EXPECT_TRUE(folder.load()->DigestServes(other));

    folder.write_user_file(document("<EncPassword>9098b617171e5464c43a69093fed6963</EncPassword>"));
    auto legacy = folder.load();
    EXPECT_EQ(legacy->m_strEncPassword, digest);
    // A clear digest carries no address, so it loads but does not serve even the server named in
    // the same configuration.
    EXPECT_FALSE(legacy->DigestServes(legacy->m_strServerURL));
}

// With nothing to seal, Save has no use for a key and must not leave one behind.
TEST(Config, EmptyDigestIsAnEmptyElementAndMakesNoKey) {
    ConfigFolder folder;
    ASSERT_EQ(folder.load()->Save(), CONFIG_OK);
    // The element must exist and have no child node at all, not even a text of blanks.
    EXPECT_EQ(xpath(folder.user_file(), "count(/Config/EncPassword[not(node())])"), "1");
    EXPECT_NE(::access(folder.key_file().c_str(), F_OK), 0);
}

TEST(Config, FileIsPrivateInAPrivateFolder) {
    ConfigFolder folder;
    // The folder is made with open permissions first, so write_user_file finds it there. Together
    // with the mode 0644 on the file, this makes Save tighten permissions that already exist, not
    // just choose them for new entries.
    zorv::testing::run_program({"mkdir", "-p", "-m", "0755", folder.user_folder}, nullptr);
    folder.write_user_file(document("<Account>old</Account>"));
    ASSERT_EQ(::chmod(folder.user_file().c_str(), 0644), 0);

    auto config = folder.load();
    config->m_strEncPassword = digest;
    ASSERT_EQ(config->Save(), CONFIG_OK);
    EXPECT_EQ(mode_of(folder.user_folder), 0700u);
    EXPECT_EQ(mode_of(folder.user_file()), 0600u);
    EXPECT_EQ(mode_of(folder.key_file()), 0600u);

    std::string listing;
    // The option -A also lists names that begin with a dot, so a hidden temporary file would
    // appear.
    ASSERT_EQ(run_program({"ls", "-A", folder.user_folder}, &listing), 0);
    EXPECT_EQ(listing, "Config.xml\nprotect.key\n") << "no temporary file is left";
}

// The fixture creates neither the user folder nor its parent, so Save has to make both, and both
// must be private.
TEST(Config, FolderMadeWithItsParents) {
    ConfigFolder folder;
    ASSERT_EQ(folder.load()->Save(), CONFIG_OK);
    EXPECT_EQ(mode_of(folder.user_folder), 0700u);
    EXPECT_EQ(mode_of(folder.folder.file("config")), 0700u);
}

TEST(Config, FailedSavesAreReported) {
    {
        // The target of the link is a real folder that could be written to, so the link itself is
        // the reason for the refusal.
        SCOPED_TRACE("the user folder is a link");
        ConfigFolder folder;
        zorv::testing::run_program({"mkdir", "-p", folder.folder.file("elsewhere"), folder.folder.file("config")},
                                   nullptr);
        ASSERT_EQ(::symlink(folder.folder.file("elsewhere").c_str(), folder.user_folder.c_str()), 0);
        EXPECT_EQ(folder.load()->Save(), CONFIG_FOLDER_FAILED);
        // Reporting the failure is not enough; nothing may have been written through the link
        // either.
        EXPECT_NE(::access(folder.folder.file("elsewhere/Config.xml").c_str(), F_OK), 0);
    }
    {
        SCOPED_TRACE("a parent is a file");
        ConfigFolder folder;
        // An ordinary file stands where the parent folder should be, so the user folder cannot be
        // created below it.
        ASSERT_TRUE(zorv::testing::write_file(folder.folder.file("config"), {'x'}));
        auto config = folder.load();
        EXPECT_EQ(config->Save(), CONFIG_FOLDER_FAILED);
        // The result is also kept in the object, for callers that look at it later.
        EXPECT_EQ(config->m_nLastResult, CONFIG_FOLDER_FAILED);
    }
    {
        SCOPED_TRACE("the file cannot be replaced");
        ConfigFolder folder;
        // Config.xml is made a folder with something in it, which a rename cannot replace with a
        // file. The failure therefore comes at the last step, after the new content has been
        // written.
        zorv::testing::run_program({"mkdir", "-p", "-m", "0700", folder.user_file() + "/in the way"}, nullptr);
        auto config = folder.load();
        EXPECT_EQ(config->Save(), CONFIG_WRITE_FAILED);
        std::string listing;
        ASSERT_EQ(run_program({"ls", "-A", folder.user_folder}, &listing), 0);
        EXPECT_EQ(listing, "Config.xml\n") << "the new file is removed";
    }
    {
        SCOPED_TRACE("the key cannot be read");
        ConfigFolder folder;
        auto config = folder.load();
        // The first save has an empty digest and so needs no key; it provides the file that the
        // failed save must leave untouched.
        ASSERT_EQ(config->Save(), CONFIG_OK);
        const std::string before = folder.read_user_file();
        ASSERT_TRUE(zorv::testing::write_file(folder.key_file(), std::vector<uint8_t>(32, 1)));
        // The key has the right size but others may read it, and that alone makes it unusable.
        ASSERT_EQ(::chmod(folder.key_file().c_str(), 0644), 0);
        config->m_strEncPassword = digest;
        // A second setting is changed too, so a save that left out the digest but wrote the rest
        // would be noticed in the comparison below.
        config->m_strAccount = L"changed";
        EXPECT_EQ(config->Save(), CONFIG_SEAL_FAILED);
        EXPECT_EQ(folder.read_user_file(), before);
    }
}

TEST(Config, FrameSizeTableAndLookup) {
    ConfigFolder folder;
    auto config = folder.load();
    // The order matters as well as the labels, because the table is compared entry by entry.
    const std::vector<std::wstring> labels_from_head = {L"640x360 360P",  L"640x480 VGA",   L"720x480 480P",
                                                       L"768x576 HDTV",  L"1024x768 XGA",  L"1280x720 720P",
                                                       L"1920x1080 1080P"};
    ASSERT_EQ(config->m_listFrameSize.size(), labels_from_head.size());
    for (std::size_t i = 0; i < labels_from_head.size(); ++i) {
        EXPECT_EQ(config->m_listFrameSize[i].strLabel, labels_from_head[i]);
    }

    struct Case {
        std::wstring label;
        int32_t width;
        int32_t height;
    };
    // The lookup matches the whole label and does not parse the numbers in it: "1280x720" without
    // its suffix gives 1920 by 1080, as do a small p, a leading blank and an empty label.
    const Case cases[] = {
        {L"640x360 360P", 640, 360},     {L"640x480 VGA", 640, 480},   {L"720x480 480P", 720, 480},
        {L"768x576 HDTV", 768, 576},     {L"1024x768 XGA", 1024, 768}, {L"1280x720 720P", 1280, 720},
        {L"1920x1080 1080P", 1920, 1080}, {L"1280x720", 1920, 1080},   {L"1280x720 720p", 1920, 1080},
        {L" 640x480 VGA", 1920, 1080},   {L"", 1920, 1080},
    };
    for (const Case& c : cases) {
        // Starts from -1 so that a lookup that left its outputs untouched would be caught.
        int32_t width = -1;
        int32_t height = -1;
        config->LookupFrameSize(c.label, width, height);
        // Narrowing character by character is enough for the message, since these labels are plain
        // ASCII.
        EXPECT_EQ(width, c.width) << std::string(c.label.begin(), c.label.end());
        EXPECT_EQ(height, c.height) << std::string(c.label.begin(), c.label.end());
    }
}

// Neither a different case nor a mere beginning of a listed name counts as a match, and an empty
// name does not match either.
TEST(Config, DeinterlaceDeviceNamesMatchExactly) {
    ConfigFolder folder;
    auto config = folder.load();
    config->m_listDeInterlaceVideoDevice = {L"USB Capture HDMI", L"摄像头"};
    EXPECT_TRUE(config->IsDeinterlaceDevice(L"USB Capture HDMI"));
    EXPECT_TRUE(config->IsDeinterlaceDevice(L"摄像头"));
    EXPECT_FALSE(config->IsDeinterlaceDevice(L"usb capture hdmi"));
    EXPECT_FALSE(config->IsDeinterlaceDevice(L"USB Capture"));
    EXPECT_FALSE(config->IsDeinterlaceDevice(L""));
}

// AddSource returns 0 when it accepts a source and 1 for null, which leaves the list unchanged.
// Accepted sources are kept in the order they were added.
TEST(SceneBase, AddSourceTakesOverAndRefusesNull) {
    CSceneBase scene;
    EXPECT_EQ(scene.AddSource(nullptr), 1);
    EXPECT_TRUE(scene.m_listSource.empty());
    EXPECT_EQ(scene.AddSource(new_source(SOURCE_TYPE_TEXT, L"a", {})), 0);
    EXPECT_EQ(scene.AddSource(new_source(SOURCE_TYPE_PICTURE, L"b", {})), 0);
    ASSERT_EQ(scene.m_listSource.size(), 2u);
    EXPECT_EQ(scene.m_listSource[1]->strSourceName, L"b");
    EXPECT_EQ(scene.RemoveAll(), 0);
    EXPECT_TRUE(scene.m_listSource.empty());

    // These constructed values are what loading leaves in place when the elements are missing from
    // a source.
    SceneSource constructed;
    EXPECT_EQ(constructed.rect, SceneRect{});
    EXPECT_TRUE(constructed.bKeepRatio);
    EXPECT_TRUE(constructed.bVisible);
    EXPECT_EQ(constructed.strSourceName, L"");
    EXPECT_EQ(constructed.txtStyle.strFaceName, L"");
}

TEST(ConfigValues, IntegersAndGains) {
    using namespace brelvantopc::config_values;
    struct IntegerCase {
        const char* text;
        int32_t value;
    };
    // Reading takes optional blanks, a sign and digits, clamps to 64 bits and then keeps the low
    // 32 bits. So 2^31 becomes the lowest 32-bit value, and -4294967297, which is -2^32 - 1,
    // becomes -1. One above the largest 64-bit number clamps to it, and its low bits are all ones,
    // giving -1; one below the smallest clamps to a number whose low bits are all zero. A blank
    // after the sign ends the number, and leading zeros do not make it octal.
    const IntegerCase integers[] = {
        {"", 0},          {"abc", 0},       {"-", 0},           {"42", 42},
        {" \t\n-17x", -17}, {"+8", 8},       {"- 8", 0},         {"2147483648", -2147483647 - 1},
        {"4294967296", 0}, {"-4294967297", -1}, {"9223372036854775807", -1},
        {"9223372036854775808", -1}, {"-9223372036854775809", 0}, {"00012", 12},
    };
    for (const IntegerCase& c : integers) EXPECT_EQ(ReadInteger(c.text), c.value) << '"' << c.text << '"';

    struct GainCase {
        const char* text;
        float value;
    };
    // The decimal separator is the point in any locale, so "0,5" stops at the comma and gives 0.
    // 1e39 is a valid number but beyond the range of a float, and like "inf" it gives 0.
    const GainCase gains[] = {
        {"0.5", 0.5f}, {" 0.25x", 0.25f}, {"+1.5", 1.5f}, {"-0.5", -0.5f}, {"1e1", 10.0f},
        {"0,5", 0.0f}, {"", 0.0f},        {"inf", 0.0f},  {"1e39", 0.0f},  {".5", 0.5f},
    };
    for (const GainCase& c : gains) EXPECT_EQ(ReadGain(c.text), c.value) << '"' << c.text << '"';

    // Gains are written with exactly six decimals, which hides the rounding of a float: 0.2f is
    // slightly more than 0.2 and still prints as 0.200000.
    EXPECT_EQ(FormatGain(0.5f), "0.500000");
    EXPECT_EQ(FormatGain(0.2f), "0.200000");
    EXPECT_EQ(FormatGain(1.0f / 3.0f), "0.333333");
    EXPECT_EQ(FormatGain(-2.0f), "-2.000000");
    // The lowest 32-bit value has no positive counterpart, so formatting that negated it first
    // would overflow.
    EXPECT_EQ(FormatInteger(-2147483647 - 1), "-2147483648");
}

namespace {

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // Saves the old value before changing it, as a copy, because the pointer from getenv may not
    // outlive the change. A null value removes the variable, which is different from setting it to
    // an empty text.
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores in reverse order so that a name set twice ends at its first value: going from a to
    // b to c saves a, then b, and undoing them backwards puts back b and finally a.
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->was_set) {
                ::setenv(it->name.c_str(), it->value.c_str(), 1);
            } else {
                ::unsetenv(it->name.c_str());
            }
        }
    }

private:
    struct Saved {
        std::string name;
        // Tells a variable that was absent from one that was empty, since value is empty in both
        // cases.
        bool was_set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace

TEST(ConfigLocations, XdgFoldersAndTheHomeFolder) {
    struct Case {
        const char* config_home;
        const char* cache_home;
        const char* home;
        std::string config_folder;
        std::string portrait;
    };
    // An XDG variable counts only when it holds an absolute path. Unset, empty and relative values
    // all fall back to .config and .cache under the home folder.
    const Case cases[] = {
        {"/x/conf", "/x/cache", "/home/p", "/x/conf/brelvantopc", "/x/cache/brelvantopc/portrait.png"},
        {nullptr, nullptr, "/home/p", "/home/p/.config/brelvantopc", "/home/p/.cache/brelvantopc/portrait.png"},
        {"", "", "/home/p", "/home/p/.config/brelvantopc", "/home/p/.cache/brelvantopc/portrait.png"},
        {"relative/conf", "cache", "/home/p", "/home/p/.config/brelvantopc",
         "/home/p/.cache/brelvantopc/portrait.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config_folder);
        // Declared inside the loop, so the old environment is back before the next case starts.
        ScopedEnvironment environment;
        environment.set("XDG_CONFIG_HOME", c.config_home);
        environment.set("XDG_CACHE_HOME", c.cache_home);
        environment.set("HOME", c.home);
        EXPECT_EQ(brelvantopc::UserConfigFolder(), c.config_folder);
        EXPECT_EQ(brelvantopc::PortraitPath(), c.portrait);
        ConfigLocations locations = UserConfigLocations("/opt/brelvantopc", L"http://default.invalid");
        EXPECT_EQ(locations.strUserFolder, c.config_folder);
        // The program folder and the server address are passed through as given; only the user and
        // save folders come from the environment.
        EXPECT_EQ(locations.strProgramFolder, "/opt/brelvantopc");
        EXPECT_EQ(locations.strDefaultServerURL, L"http://default.invalid");
        EXPECT_EQ(locations.strDefaultSaveFolder, L"/home/p/temp");
    }
}

// With HOME unset the home folder must still be found. Its value depends on the account running
// the test, so only its form is checked, and the configuration folder is compared relative to it.
TEST(ConfigLocations, WithoutHomeThePasswordDatabaseGivesIt) {
    ScopedEnvironment environment;
    environment.set("HOME", nullptr);
    environment.set("XDG_CONFIG_HOME", nullptr);
    const std::string home = brelvantopc::HomeFolder();
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home[0], '/');
    EXPECT_EQ(brelvantopc::UserConfigFolder(), home + "/.config/brelvantopc");
}

TEST(ConfigLocations, ConfigurationInTheXdgFolder) {
    ConfigFolder folder;
    ScopedEnvironment environment;
    // The text behind c_str() is a temporary that lasts until the call returns, which is long
    // enough because setenv copies it.
    environment.set("XDG_CONFIG_HOME", folder.folder.file("xdg").c_str());
    environment.set("HOME", folder.folder.file("home").c_str());
    // Builds the configuration from the environment and not from the fixture's own locations, so
    // the paths and modes below cover the whole way from the variables to the saved file.
    CConfig config(UserConfigLocations(folder.program_folder, default_server_url));
    EXPECT_EQ(config.m_strLocalSaveFolder, platform::widen(folder.folder.file("home/temp")));
    EXPECT_EQ(config.FilePath(), folder.folder.file("xdg/brelvantopc/Config.xml"));
    ASSERT_EQ(config.Save(), CONFIG_OK);
    EXPECT_EQ(mode_of(folder.folder.file("xdg/brelvantopc")), 0700u);
    EXPECT_EQ(mode_of(folder.folder.file("xdg/brelvantopc/Config.xml")), 0600u);
}

// The digest and its sealed form reach neither standard stream, on the paths that succeed and fail.
TEST(Config, DigestIsNeverPrinted) {
    // Capturing starts before the first load, so output from loading, sealing, unsealing and the
    // refused save is all included.
    ConfigFolder folder;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto config = folder.load();
    config->m_strEncPassword = digest;
    int first = config->Save();
    // Read while the key is still usable, because the sealed text is one of the values searched
    // for below.
    std::string sealed = folder.read_user_file();
    auto reloaded = folder.load();
    ::chmod(folder.key_file().c_str(), 0644);
    auto refused = folder.load();
    // A different digest has to be sealed anew, which needs the key that has just been opened to
    // other readers, so this save takes the failing path.
    refused->m_strEncPassword = L"0c9669ec677a29edba9daea8a68227df";
    int second = refused->Save();
    // Capturing ends before the first check, because a failed check prints the digests it compares
    // and would otherwise end up in the searched output.
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(first, CONFIG_OK);
    EXPECT_EQ(second, CONFIG_SEAL_FAILED);
    EXPECT_EQ(reloaded->m_strEncPassword, digest);
    std::size_t start = sealed.find("<EncPassword>v1:");
    ASSERT_NE(start, std::string::npos);
    // The 16 skipped characters are the 13 of the tag and the 3 of the prefix v1:, so the search
    // covers the sealed text itself and would find it printed without its prefix.
    const std::string sealed_text = sealed.substr(start + 16, 40);
    // Looks for both clear digests and the start of the sealed one in each of the two streams.
    for (const std::string& secret : {std::string("9098b617171e5464c43a69093fed6963"),
                                      std::string("0c9669ec677a29edba9daea8a68227df"), sealed_text}) {
        EXPECT_EQ(out.find(secret), std::string::npos);
        EXPECT_EQ(err.find(secret), std::string::npos);
    }
}
