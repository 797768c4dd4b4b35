// Checks the shared UEFI, PI and platform definitions against the text form of their
// GUIDs and against the byte order firmware stores them in. The layouts themselves are
// checked at compile time by the headers' static_asserts; including All.h here also
// proves that every header compiles together with all the others on the host.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "sim/inspect/Guid.h"
#include "uefi/All.h"

namespace {

// Parses the registry text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (either case):
// the first three groups are Data1..Data3, the last two the eight Data4 bytes in order.
std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // This check bounds all later indexing: the last dash is at 23 and the last byte pair occupies
  // 34 and 35. Text in braces or with trailing characters is refused here as well, because its
  // length is not 36.
  if (text.size() != 36) return std::nullopt;
  for (size_t dash : {8u, 13u, 18u, 23u})
    if (text[dash] != '-') return std::nullopt;
  // Reads a fixed run of digits and gives nullopt at the first character that is not hexadecimal,
  // a stray dash included. The callers ask for at most eight digits, so the 64-bit accumulator
  // cannot overflow and the narrowing casts below lose nothing.
  auto hex = [&](size_t pos, size_t digits) -> std::optional<UINT64> {
    UINT64 value = 0;
    for (size_t i = pos; i < pos + digits; ++i) {
      char c = text[i];
      int nibble = (c >= '0' && c <= '9')   ? c - '0'
                   : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                   : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                            : -1;
      if (nibble < 0) return std::nullopt;
      // Each digit moves the earlier ones up by four bits, and the shift binds tighter than the
      // OR. "93D7" grows as 0x9, 0x93, 0x93D, 0x93D7, so the first digit ends up the most
      // significant whatever the byte order of the host.
      value = value << 4 | static_cast<UINT64>(nibble);
    }
    return value;
  };
  // The groups start one past each dash: digits 0 to 7, then 9 to 12, then 14 to 17. All three are
  // parsed before any is tested, which is harmless since the length is already known to be 36.
  auto d1 = hex(0, 8), d2 = hex(9, 4), d3 = hex(14, 4);
  if (!d1 || !d2 || !d3) return std::nullopt;
  EFI_GUID guid{static_cast<UINT32>(*d1), static_cast<UINT16>(*d2), static_cast<UINT16>(*d3), {}};
  // Text offsets of the eight byte pairs. The first two pairs form the fourth group; the jump from
  // 21 to 24 steps over the pair's second digit and the dash at 23. Unlike Data1 to Data3, these
  // bytes are read one at a time and keep the order in which they are written.
  static constexpr size_t kData4[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    auto byte = hex(kData4[i], 2);
    if (!byte) return std::nullopt;
    guid.Data4[i] = static_cast<UINT8>(*byte);
  }
  return guid;
}

// Value points at the constant from the headers instead of holding a copy, so the tests compare
// the very object that other code uses. Name doubles as the test name suffix and as the key looked
// up in kAliases, and therefore has to be spelled the same in both tables.
struct GuidCase {
  const char* Name;
  const EFI_GUID* Value;
  const char* Text;
};

// Every GUID the headers define, with the text form it is published under.
const GuidCase kGuids[] = {
    {"gEfiHobListGuid", &gEfiHobListGuid, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
    {"gEfiGlobalVariableGuid", &gEfiGlobalVariableGuid, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"gEfiEventReadyToBootGuid", &gEfiEventReadyToBootGuid, "7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B"},
    {"gEfiEndOfDxeEventGroupGuid", &gEfiEndOfDxeEventGroupGuid, "02CE967A-DD7E-4FFC-9EE7-810CF0470880"},
    {"gEfiEventVirtualAddressChangeGuid", &gEfiEventVirtualAddressChangeGuid, "13FA7698-C831-49C7-87EA-8F43FCC25196"},
    {"gEfiEventExitBootServicesGuid", &gEfiEventExitBootServicesGuid, "27ABF055-B1B8-4C26-8048-748F37BAA2DF"},
    {"gEfiDxeServicesTableGuid", &gEfiDxeServicesTableGuid, "05AD34BA-6F02-4214-952E-4DA0398E2BB9"},
    {"gEfiDevicePathProtocolGuid", &gEfiDevicePathProtocolGuid, "09576E91-6D3F-11D2-8E39-00A0C969723B"},
    {"gSetupVariableGuid", &gSetupVariableGuid, "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {"gSaSetupVariableGuid", &gSaSetupVariableGuid, "72C5E28C-7783-43A1-8767-FAD73FCCAFA4"},
    {"gPlatformFviVariableGuid", &gPlatformFviVariableGuid, "F375CC65-6065-48F3-8370-6C6533741D3F"},
    {"gMotherBoardHealthGuid", &gMotherBoardHealthGuid, "EA1FCAEE-3A77-4BB8-9B98-518E75D29A99"},
    {"gVlmToggleStateGuid", &gVlmToggleStateGuid, "1D5E9BBE-47BD-4C80-9956-938AAD65DC7E"},
    {"gSmbiosRecordHobGuid", &gSmbiosRecordHobGuid, "798E722E-15B2-4E13-8AE9-6BA30FF7F167"},
    {"gSetupWriteBackHobGuid", &gSetupWriteBackHobGuid, "74A81EAA-033C-4783-BE2B-848574A697B7"},
    {"gCacheInfoHobGuid", &gCacheInfoHobGuid, "D805B74E-1460-4755-BB36-1E8C8AD678D7"},
    {"gProcessorInfoHobGuid", &gProcessorInfoHobGuid, "E6D73D92-FF56-4146-AFAC-1C18817D6871"},
    {"gThunderboltConfigHobGuid", &gThunderboltConfigHobGuid, "C2D628A1-DD7A-4865-A8EC-8961F357F863"},
    {"gAbove4GbMmioHobGuid", &gAbove4GbMmioHobGuid, "3B682D57-D402-40A6-B134-A0C4F6311D09"},
    {"gPhatVersionHobGuid", &gPhatVersionHobGuid, "02700400-7D50-493B-8637-B6801EEEE305"},
    {"gProtectedRangeHobGuid", &gProtectedRangeHobGuid, "66F0C42D-0D0E-4C23-93C0-2D5295DC5E21"},
    {"gPhatRefreshEventGroupGuid", &gPhatRefreshEventGroupGuid, "9D9F8319-31B9-1328-DB8F-698DB215C67C"},
    {"gEfiAcpi20TableGuid", &gEfiAcpi20TableGuid, "8868E871-E4F1-11D3-BC22-0080C73C8881"},
    {"gEfiAcpiTableGuid", &gEfiAcpiTableGuid, "EB9D2D30-2D88-11D3-9A16-0090273FC14D"},
    {"gEfiSmbiosTableGuid", &gEfiSmbiosTableGuid, "EB9D2D31-2D88-11D3-9A16-0090273FC14D"},
    {"gEfiSmbios3TableGuid", &gEfiSmbios3TableGuid, "F2FD1544-9794-4A2C-992E-E5BBCF20E394"},
    {"gFvDescriptorTableGuid", &gFvDescriptorTableGuid, "00781CA1-5DE3-405F-ABB8-379C3C076984"},
    {"gAuthorizingDbEntryTableGuid", &gAuthorizingDbEntryTableGuid, "6683D10C-CF6E-4914-B5B4-AB8ED7370ED7"},
    {"gPlatformPcdTokenSpaceGuid", &gPlatformPcdTokenSpaceGuid, "977C97C1-47E1-4B6B-9669-436699CBE45B"},
    {"gDebugTraceOriginGuid", &gDebugTraceOriginGuid, "C5046EFD-7BC3-4206-987C-32DA45026E6D"},
    {"gUndiDriverFileGuid", &gUndiDriverFileGuid, "C358B1F8-8A88-40B6-89BB-28ECD6EDDB24"},
    {"gVellmoorAppFileGuid", &gVellmoorAppFileGuid, "658D56F0-4364-4721-B70E-732DDC8A2771"},
    {"gImageSecurityDriverFileGuid", &gImageSecurityDriverFileGuid, "F80697E9-7FD6-4665-8646-88E33EF71DFC"},
    {"gFirmwareLoadFileNodeGuid", &gFirmwareLoadFileNodeGuid, "5023B95C-DB26-429B-A648-BD47664C8012"},
    {"gEfiCapsuleReportGuid", &gEfiCapsuleReportGuid, "39B68C46-F7FB-441B-B6EC-16B0F69821F3"},
    {"gEfiHardwareErrorVariableGuid", &gEfiHardwareErrorVariableGuid, "414E6BDD-E47B-47CC-B244-BB61020CF516"},
    {"gEfiEventNotificationTypeBootGuid", &gEfiEventNotificationTypeBootGuid, "3D61A466-AB40-409A-A698-F362D464B38F"},
    {"gEfiImageSecurityDatabaseGuid", &gEfiImageSecurityDatabaseGuid, "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
    {"gEfiCertX509Guid", &gEfiCertX509Guid, "A5C059A1-94E4-4AA7-87B5-AB155C2BF072"},
    {"gEfiCertX509Sha256Guid", &gEfiCertX509Sha256Guid, "3BD2A492-96C0-4079-B420-FCF98EF103ED"},
    {"gEfiCertX509Sha384Guid", &gEfiCertX509Sha384Guid, "7076876E-80C2-4EE6-AAD2-28B349A6865B"},
    {"gEfiCertX509Sha512Guid", &gEfiCertX509Sha512Guid, "446DBF63-2502-4CDA-BCFA-2465D2B0FE9D"},
    {"gEfiCertSha1Guid", &gEfiCertSha1Guid, "826CA512-CF10-4AC9-B187-BE01496631BD"},
    {"gEfiCertSha256Guid", &gEfiCertSha256Guid, "C1C41626-504C-4092-ACA9-41F936934328"},
    {"gEfiCertSha384Guid", &gEfiCertSha384Guid, "FF3E5307-9FD0-48C9-85F1-8AD56C701E01"},
    {"gEfiCertSha512Guid", &gEfiCertSha512Guid, "093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A"},
    {"gEfiCertSha224Guid", &gEfiCertSha224Guid, "0B6E5233-A65C-44C9-9407-D9AB83BFC8BD"},
    {"gEfiCertRsa2048Guid", &gEfiCertRsa2048Guid, "3C5766E8-269C-4E34-AA14-ED776E85B3B6"},
    {"gEfiCertPkcs7Guid", &gEfiCertPkcs7Guid, "4AAFD29D-68DF-49EE-8AA9-347D375665A7"},
    {"gEfiCertTypeRsa2048Sha256Guid", &gEfiCertTypeRsa2048Sha256Guid, "A7717414-C616-4977-9420-844712A735BF"},
    {"gEfiHashAlgorithmSha1Guid", &gEfiHashAlgorithmSha1Guid, "2AE9D80F-3FB2-4095-B7B1-E93157B946B6"},
    {"gEfiHashAlgorithmSha256Guid", &gEfiHashAlgorithmSha256Guid, "51AA59DE-FDF2-4EA3-BC63-875FB7842EE9"},
    {"gEfiHashAlgorithmSha384Guid", &gEfiHashAlgorithmSha384Guid, "EFA96432-DE33-4DD2-AEE6-328C33DF777A"},
    {"gEfiHashAlgorithmSha512Guid", &gEfiHashAlgorithmSha512Guid, "CAA4381E-750C-4770-B870-7A23B4E42130"},
    {"gEfiSmbiosProtocolGuid", &gEfiSmbiosProtocolGuid, "03583FF6-CB36-4940-947E-B9B39F4AFAF7"},
    {"gEfiS3SaveStateProtocolGuid", &gEfiS3SaveStateProtocolGuid, "E857CAF6-C046-45DC-BE3F-EE0765FBA887"},
    {"gEfiRscHandlerProtocolGuid", &gEfiRscHandlerProtocolGuid, "86212936-0E76-41C8-A03A-2AF2FC1C39E2"},
    {"gEfiStatusCodeRuntimeProtocolGuid", &gEfiStatusCodeRuntimeProtocolGuid, "D2B2B828-0826-48A7-B3DF-983C006024F0"},
    {"gPcdProtocolGuid", &gPcdProtocolGuid, "11B34006-D85B-4D0A-A290-D5A571310EF7"},
    {"gEfiPcdProtocolGuid", &gEfiPcdProtocolGuid, "13A3F0F6-264A-3EF0-F2E0-DEC512342F34"},
    {"gEfiFirmwareVolume2ProtocolGuid", &gEfiFirmwareVolume2ProtocolGuid, "220E73B6-6BDB-4413-8405-B974B108619A"},
    {"gEfiFirmwareVolumeBlock2ProtocolGuid", &gEfiFirmwareVolumeBlock2ProtocolGuid, "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4"},
    {"gEfiFirmwareVolumeBlockProtocolGuid", &gEfiFirmwareVolumeBlockProtocolGuid, "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4"},
    {"gEfiFirmwareFileSystem2Guid", &gEfiFirmwareFileSystem2Guid, "8C8CE578-8A3D-4F1C-9935-896185C32DD3"},
    {"gEfiFirmwareFileSystem3Guid", &gEfiFirmwareFileSystem3Guid, "5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"},
    {"gEfiPciIoProtocolGuid", &gEfiPciIoProtocolGuid, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"},
    {"gEfiPciRootBridgeIoProtocolGuid", &gEfiPciRootBridgeIoProtocolGuid, "2F707EBB-4A1A-11D4-9A38-0090273FC14D"},
    {"gEfiBlockIoProtocolGuid", &gEfiBlockIoProtocolGuid, "964E5B21-6459-11D2-8E39-00A0C969723B"},
    {"gEfiBlockIo2ProtocolGuid", &gEfiBlockIo2ProtocolGuid, "A77B2472-E282-4E9F-A245-C2C0E27BBCC1"},
    {"gEfiLoadFileProtocolGuid", &gEfiLoadFileProtocolGuid, "56EC3091-954C-11D2-8E3F-00A0C969723B"},
    {"gEfiLoadFile2ProtocolGuid", &gEfiLoadFile2ProtocolGuid, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"},
    {"gEfiSmmBase2ProtocolGuid", &gEfiSmmBase2ProtocolGuid, "F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191"},
    {"gEfiMpServiceProtocolGuid", &gEfiMpServiceProtocolGuid, "3FDDA605-A76E-4F46-AD29-12F4531B3D08"},
    {"gEfiCpuArchProtocolGuid", &gEfiCpuArchProtocolGuid, "26BACCB1-6F42-11D4-BCE7-0080C73C8881"},
    {"gEfiAcpiTableProtocolGuid", &gEfiAcpiTableProtocolGuid, "FFE06BDD-6107-46A6-7BB2-5A9C7EC5275C"},
    {"gEfiAdapterInformationProtocolGuid", &gEfiAdapterInformationProtocolGuid, "E5DD1403-D622-C24E-8488-C71B17F5E802"},
    {"gEfiFirmwareManagementProtocolGuid", &gEfiFirmwareManagementProtocolGuid, "86C77A67-0B97-4633-A187-49104D0685C7"},
    {"gEfiGraphicsOutputProtocolGuid", &gEfiGraphicsOutputProtocolGuid, "9042A9DE-23DC-4A38-96FB-7ADED080516A"},
    {"gEfiSimpleTextInProtocolGuid", &gEfiSimpleTextInProtocolGuid, "387477C1-69C7-11D2-8E39-00A0C969723B"},
    {"gEfiSimpleTextInputExProtocolGuid", &gEfiSimpleTextInputExProtocolGuid, "DD9E7534-7762-4698-8C14-F58517A625AA"},
    {"gEfiSimpleTextOutProtocolGuid", &gEfiSimpleTextOutProtocolGuid, "387477C2-69C7-11D2-8E39-00A0C969723B"},
    {"gEfiUsbIoProtocolGuid", &gEfiUsbIoProtocolGuid, "2B2F68D6-0CD2-44CF-8E8B-BBA20B1B5B75"},
    {"gEfiTcgProtocolGuid", &gEfiTcgProtocolGuid, "F541796D-A62E-4954-A775-9584F61B9CDD"},
    {"gEfiTcg2ProtocolGuid", &gEfiTcg2ProtocolGuid, "607F766C-7455-42BE-930B-E4D76DB2720F"},
    {"gEfiLoadedImageProtocolGuid", &gEfiLoadedImageProtocolGuid, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"},
    {"gEfiLoadedImageDevicePathProtocolGuid", &gEfiLoadedImageDevicePathProtocolGuid, "BC62157E-3E33-4FEC-9920-2D3B36D750DF"},
    {"gEfiDriverBindingProtocolGuid", &gEfiDriverBindingProtocolGuid, "18A031AB-B443-4D1A-A5C0-0C09261E9F71"},
    {"gEfiSecurityArchProtocolGuid", &gEfiSecurityArchProtocolGuid, "A46423E3-4617-49F1-B9FF-D1BFA9115839"},
    {"gEfiSecurity2ArchProtocolGuid", &gEfiSecurity2ArchProtocolGuid, "94AB2F58-1438-4EF1-9152-18941A3A0E68"},
    {"gEfiDeferredImageLoadProtocolGuid", &gEfiDeferredImageLoadProtocolGuid, "15853D7C-3DDF-43E0-A1CB-EBF85B8F872C"},
    {"gEfiPciEnumerationCompleteProtocolGuid", &gEfiPciEnumerationCompleteProtocolGuid, "30CFE3E7-3DE1-4586-BE20-DEABA1B3B793"},
    {"gEfiDxeSmmReadyToLockProtocolGuid", &gEfiDxeSmmReadyToLockProtocolGuid, "60FF8964-E906-41D0-AFED-F241E974E08E"},
    {"gEfiPxeBaseCodeProtocolGuid", &gEfiPxeBaseCodeProtocolGuid, "03C4E603-AC28-11D3-9A2D-0090273FC14D"},
    {"gEfiPartTypeSystemPartGuid", &gEfiPartTypeSystemPartGuid, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {"gEfiPartTypeLegacyMbrGuid", &gEfiPartTypeLegacyMbrGuid, "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {"gCryptoServicesProtocolGuid", &gCryptoServicesProtocolGuid, "5F87BA17-957D-433D-9E15-C0E7C8798899"},
    {"gMeasurementServicesProtocolGuid", &gMeasurementServicesProtocolGuid, "8C4C9A41-BF56-4627-9E0A-C8386D66115C"},
    {"gDevicePathPolicyProtocolGuid", &gDevicePathPolicyProtocolGuid, "38D65EC3-8F39-4660-B8A6-F36AA3925475"},
    {"gVerificationReadyProtocolGuid", &gVerificationReadyProtocolGuid, "3AA83745-9454-4F7A-A7C0-90DBD02FAB8E"},
    {"gProtectedFlashServiceProtocolGuid", &gProtectedFlashServiceProtocolGuid, "17565311-4B71-4340-88AA-DC9F4422E53A"},
    {"gBoardDataProtocolGuid", &gBoardDataProtocolGuid, "CBC5A27C-511D-47B5-9789-A737855FCF33"},
    {"gPlatformFeatureRecordProtocolGuid", &gPlatformFeatureRecordProtocolGuid, "45DE9920-CD54-446A-A03C-22E6FBB451E4"},
    {"gVellmoorControlProtocolGuid", &gVellmoorControlProtocolGuid, "6801ACDD-0EB2-48F7-BED9-8FABA3066E9D"},
    {"gVellmoorConsoleProtocolGuid", &gVellmoorConsoleProtocolGuid, "855A45B1-36B7-42C5-8997-ECECF81A479C"},
    {"gConsoleReadyProtocolGuid", &gConsoleReadyProtocolGuid, "DBC9FD21-FAD8-45B0-9E78-27158867CC93"},
    {"gGopVersionProtocolGuid", &gGopVersionProtocolGuid, "651B7EBD-CE13-41D0-82E5-A063ABBE9BB6"},
    {"gPlatformNvsAreaProtocolGuid", &gPlatformNvsAreaProtocolGuid, "C77AE556-40A3-41C0-ACE6-71438C60F871"},
    {"gPhatVersionInfoTypeGuid", &gPhatVersionInfoTypeGuid, "3FA018A3-CDAE-A0F9-A01F-E5AA331BBFC3"},
    {"gBoardHealthInfoTypeGuid", &gBoardHealthInfoTypeGuid, "93A41C2F-A09F-E7C2-AC1F-F2488F03EEC3"},
    {"gHealthInfoType2Guid", &gHealthInfoType2Guid, "A30DFF09-56BF-4622-A9E7-399B0A79E7C7"},
    {"gHealthInfoType3Guid", &gHealthInfoType3Guid, "46B29808-06F0-4CA0-9F92-5C4967829278"},
    {"gHealthInfoType4Guid", &gHealthInfoType4Guid, "24721FC5-2760-4391-AA5A-5C0324BE9419"},
};

// Different names for one protocol: the only pairs allowed to share a value.
const std::set<std::pair<std::string, std::string>> kAliases = {
    {"gEfiFirmwareVolumeBlock2ProtocolGuid", "gEfiFirmwareVolumeBlockProtocolGuid"},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as GuidCase. Without it a failing parameter would be printed as the raw bytes of three pointers,
// which say nothing and can change from run to run.
void PrintTo(const GuidCase& c, std::ostream* os) { *os << c.Name; }

class GuidValueTest : public ::testing::TestWithParam<GuidCase> {};

// The header writes a GUID as separate integer fields while the table holds it as text. Parsing
// the text and comparing fields catches a mistyped digit or swapped group in either form.
TEST_P(GuidValueTest, MatchesPublishedText) {
  const GuidCase& c = GetParam();
  std::optional<EFI_GUID> expected = ParseGuid(c.Text);
  // A typing error in the table stops the test here with its own message. It also keeps the next
  // line from dereferencing an empty optional.
  ASSERT_TRUE(expected.has_value()) << c.Name << ": malformed text " << c.Text;
  EXPECT_TRUE(*c.Value == *expected) << c.Name << " is " << sim::GuidText(*c.Value) << ", published as " << c.Text;
}

// GoogleTest needs suffixes that are unique and made of letters, digits and underscores. The names
// are C++ identifiers, so they qualify, but listing the same GUID name twice would break the
// registration of the suite.
INSTANTIATE_TEST_SUITE_P(AllHeaders, GuidValueTest, ::testing::ValuesIn(kGuids),
                         [](const ::testing::TestParamInfo<GuidCase>& info) { return std::string(info.param.Name); });

// Guards against an entry pasted in the headers and in the table with the same wrong value, which
// the text comparison alone would accept. The inner loop starts at i + 1, so each pair is visited
// once and no entry is compared with itself.
TEST(GuidTable, NoTwoNamesShareAValueUnlessAliases) {
  for (size_t i = 0; i < std::size(kGuids); ++i)
    for (size_t j = i + 1; j < std::size(kGuids); ++j) {
      if (!(*kGuids[i].Value == *kGuids[j].Value)) continue;
      // Both orders are looked up because a pair in kAliases is ordered, whereas i and j merely
      // follow the position in kGuids. Moving a row in the table therefore does not require a
      // change to the alias set.
      bool alias = kAliases.count({kGuids[i].Name, kGuids[j].Name}) || kAliases.count({kGuids[j].Name, kGuids[i].Name});
      EXPECT_TRUE(alias) << kGuids[i].Name << " and " << kGuids[j].Name << " are both " << sim::GuidText(*kGuids[i].Value);
    }
}

// The parser supplies the expected values of GuidValueTest, so it is checked here against field
// values written out by hand. The input mixes lower and upper case on purpose.
TEST(GuidParser, ReadsGroupsIntoFieldsAndRejectsMalformedText) {
  std::optional<EFI_GUID> g = ParseGuid("7739f24c-93D7-11d4-9A3A-0090273FC14D");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Data1, 0x7739F24Cu);
  EXPECT_EQ(g->Data2, 0x93D7u);
  EXPECT_EQ(g->Data3, 0x11D4u);
  // The fourth group, 9A3A, must arrive as two bytes in reading order, 0x9A then 0x3A. The zero in
  // Data4[2] starts the fifth group, and Data4[7] is the final pair of the text.
  EXPECT_EQ(g->Data4[0], 0x9Au);
  EXPECT_EQ(g->Data4[1], 0x3Au);
  EXPECT_EQ(g->Data4[2], 0x00u);
  EXPECT_EQ(g->Data4[7], 0x4Du);

  // Each string fails at a different place. The first has 35 characters. The second has 36, but
  // its first dash is missing, so position 8 holds a 9. The third has the right shape and fails
  // only on the G in the last pair. The empty one is stopped by the length check before any
  // character is read.
  for (const char* bad : {"7739F24C-93D7-11D4-9A3A-0090273FC14", "7739F24C93D7-11D4-9A3A-0090273FC14D0",
                          "7739F24C-93D7-11D4-9A3A-0090273FC14G", ""})
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
}

// Flips the lowest bit of each of the 16 bytes in turn and expects inequality each time. A
// comparison that left out a field or stopped short in Data4 would fail for the bytes it skips,
// and the trace names them. The structure has no padding, so every flipped byte belongs to a
// field.
TEST(GuidEquality, ADifferenceInAnyByteIsSeen) {
  const EFI_GUID base = gEfiHobListGuid;
  for (size_t byte = 0; byte < sizeof(EFI_GUID); ++byte) {
    EFI_GUID changed = base;
    // Access through an unsigned char pointer is allowed for any object, so this edit of the raw
    // bytes does not break the aliasing rules.
    reinterpret_cast<UINT8*>(&changed)[byte] ^= 0x01;
    EXPECT_FALSE(changed == base) << "byte " << byte;
  }
}

// A GUID stored in firmware data (device path nodes, HOBs, tables) is laid down with
// Data1..Data3 little-endian and Data4 in order.
TEST(GuidLayout, StoredBytesFollowUefiByteOrder) {
  // Worked out from 658D56F0-4364-4721-B70E-732DDC8A2771: Data1 is stored as F0 56 8D 65, Data2 as
  // 64 43 and Data3 as 21 47, each lowest byte first. The rest follows as in the text, B7 0E 73 2D
  // DC 8A 27 71.
  const std::array<UINT8, 16> expected = {0xF0, 0x56, 0x8D, 0x65, 0x64, 0x43, 0x21, 0x47,
                                          0xB7, 0x0E, 0x73, 0x2D, 0xDC, 0x8A, 0x27, 0x71};
  std::array<UINT8, 16> stored{};
  // Copying the object as it lies in memory tests the real layout. Going through the fields would
  // hide both the byte order and any padding.
  std::memcpy(stored.data(), &gVellmoorAppFileGuid, sizeof(EFI_GUID));
  EXPECT_EQ(stored, expected);

  // The same GUID as the file name of an FvFile node, as a load option's path carries it.
  const UINT8 node[20] = {0x04, 0x06, 0x14, 0x00, 0xF0, 0x56, 0x8D, 0x65, 0x64, 0x43,
                          0x21, 0x47, 0xB7, 0x0E, 0x73, 0x2D, 0xDC, 0x8A, 0x27, 0x71};
  // The first four bytes of node are the header: type 04, subtype 06 and the length 0x0014 stored
  // low byte first, which is 20, or 4 for the header plus 16 for the GUID.
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH parsed;
  // The copy takes its size from the structure, so that must not exceed the 20 bytes of node. The
  // GUID has to begin directly at offset 4; padding after the header would shift FvFileName and
  // fail the last check.
  std::memcpy(&parsed, node, sizeof parsed);
  EXPECT_EQ(parsed.Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(parsed.Header.SubType, MEDIA_PIWG_FW_FILE_DP);
  EXPECT_TRUE(parsed.FvFileName == gVellmoorAppFileGuid);
}

}  // namespace
