// The catcher's code in-process, with a fake launcher and a fake warning: the
// class factory and object as a host drives them, AddUrl's hand-over, and the
// entries its registration writes and removes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "catcher/Catcher.h"
#include "catcher/JXCatcherLib.h"
#include "foundation/JX_const.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "support/StoreDump.h"
#include "support/TestFiles.h"

namespace catcher {
namespace {

using namespace platform;

// One call the catcher made to its warning hook, with the text and caption kept exactly as they
// were passed.
struct TWarning {
  std::string Text;
  std::string Caption;
};

// Every test starts with both store files removed, a launcher hook that records each argv and
// answers with launchWorks_, and a warner hook that records each warning. TearDown puts both hooks
// back to null and requires UseCount() to be 0. So each test must release every object and factory
// it took, and undo every LockServer(1).
class CatcherTest : public ::testing::Test {
 protected:
  // The store is cleared before the hooks are set, so settings written by an earlier test can
  // never be read by this one.
  void SetUp() override {
    ClearStore();
    // The lambda's return value tells the catcher whether the start worked. A test sets
    // launchWorks_ to false to make the start fail while still seeing the argv it was given.
    SetLauncher([this](const std::vector<std::string>& argv) {
      started_.push_back(argv);
      return launchWorks_;
    });
    SetWarner([this](const std::string& text, const std::string& caption) {
      warnings_.push_back({text, caption});
    });
  }
  // Both hooks capture this, so they are cleared here, while the fixture still exists.
  void TearDown() override {
    SetLauncher(nullptr);
    SetWarner(nullptr);
    // UseCount adds objects, factory references and server locks into one number.
    // FactoryHandsOut... shows it at 1 with only a factory held.
    EXPECT_EQ(UseCount(), 0) << "a test left an object, factory reference or lock behind";
  }
  // The error_code overload of remove makes a missing file a no-op instead of an exception. Both
  // roots are cleared because the registration tests write ClassesRoot and the hand-over tests
  // read CurrentUser.
  static void ClearStore() {
    std::error_code ec;
    for (TRegRoot root : {TRegRoot::CurrentUser, TRegRoot::ClassesRoot})
      std::filesystem::remove(ConfigDir() + "/" + RegistryFileName(root), ec);
  }
  // A null folder or name leaves that value unwritten, which the failure cases use. The launcher
  // later receives folder and name joined as written: "/opt/q/" and "quarrion" give
  // "/opt/q/quarrion". So the folder keeps its trailing slash.
  static void RecordProgram(const char* folder, const char* name) {
    TRegistry reg(TRegRoot::CurrentUser);
    // The true argument creates kSettingKey when it is missing, as it is after ClearStore.
    reg.OpenKey(quarrion::kSettingKey, true);
    if (folder != nullptr) reg.WriteString("ProgPath", folder);
    if (name != nullptr) reg.WriteString("ProgName", name);
    reg.CloseKey();
  }
  // This goes through the class factory the way a host does: GetClassObject, then CreateInstance
  // for IID_IJXIeCatcher, then the factory is released. Afterwards only the object holds a count.
  // Failures are EXPECTs rather than ASSERTs, so callers check the result for null.
  IJXIeCatcher* NewCatcher() {
    void* factory = nullptr;
    EXPECT_EQ(GetClassObject(CLSID_JXIeCatcher, IID_IClassFactory, &factory), S_OK);
    void* object = nullptr;
    EXPECT_EQ(static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IJXIeCatcher, &object), S_OK);
    // Released at once; the created object keeps its own reference, and TearDown's zero check
    // covers both.
    static_cast<IClassFactory*>(factory)->Release();
    return static_cast<IJXIeCatcher*>(object);
  }
  // AddUrl through Invoke, as a script calls it.
  HRESULT InvokeAddUrl(IDispatch* object, const std::string& url, const std::string& referer) {
    // DISPPARAMS lists arguments last to first. So args[1] carries the first parameter (the URL)
    // and args[0] the second (the referer).
    VARIANT args[2];
    for (VARIANT& v : args) {
      VariantInit(&v);
      v.vt = VT_BSTR;
    }
    args[1].bstrVal = SysAllocString(url);
    args[0].bstrVal = SysAllocString(referer);
    DISPPARAMS params;
    params.rgvarg = args;
    params.cArgs = 2;
    const HRESULT hr =
        object->Invoke(kDispIdAddUrl, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    // VariantClear frees the two BSTRs allocated above.
    for (VARIANT& v : args) VariantClear(&v);
    return hr;
  }

  // One argv per launcher call, in call order.
  std::vector<std::vector<std::string>> started_;
  std::vector<TWarning> warnings_;
  // Read by the launcher hook on every call; the failure table switches it per case.
  bool launchWorks_ = true;
};

// This test covers the factory's refusals. A wrong class id gives CLASS_E_CLASSNOTAVAILABLE, a
// non-factory interface gives E_NOINTERFACE, and a null out pointer gives E_POINTER. Then objects
// are created through each interface the class offers.
TEST_F(CatcherTest, FactoryHandsOutObjectsOnlyOfItsClassAndInterfaces) {
  // out starts non-null, so the null seen afterwards was written by GetClassObject.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetClassObject(IID_IJXIeCatcher, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  // IID_IDispatch belongs to the object, not the factory, so asking the factory for it is refused.
  EXPECT_EQ(GetClassObject(CLSID_JXIeCatcher, IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(GetClassObject(CLSID_JXIeCatcher, IID_IClassFactory, nullptr), E_POINTER);

  void* factoryOut = nullptr;
  // The factory is also available as IUnknown.
  ASSERT_EQ(GetClassObject(CLSID_JXIeCatcher, IID_IUnknown, &factoryOut), S_OK);
  // That IUnknown pointer is used directly as the IClassFactory.
  auto* factory = static_cast<IClassFactory*>(static_cast<IUnknown*>(factoryOut));
  int outer = 0;  // never called: aggregation is refused before it is used
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&outer), IID_IUnknown, &out),
            CLASS_E_NOAGGREGATION);
  // A refused interface leaves no object behind.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
  // The refused request must also reset out, not just return an error.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(UseCount(), 1);  // only the factory reference

  // Every interface the class offers yields an object that can be queried for IJXIeCatcher. The
  // counts show the object starts with one reference and the query adds one. So the first Release
  // returns 1 and the second returns 0.
  for (const IID& iid : {IID_IUnknown, IID_IDispatch, IID_IJXIeCatcher}) {
    ASSERT_EQ(factory->CreateInstance(nullptr, iid, &out), S_OK);
    auto* unknown = static_cast<IUnknown*>(out);
    void* same = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IJXIeCatcher, &same), S_OK);
    EXPECT_EQ(static_cast<IJXIeCatcher*>(same)->Release(), 1u);
    EXPECT_EQ(unknown->Release(), 0u);
  }
  // This is the last reference; without it TearDown would still see a count of 1.
  factory->Release();
}

// CanUnloadNow returns S_OK only while no factory reference, object or server lock is held. Each
// of the three on its own is enough to return S_FALSE.
TEST_F(CatcherTest, LibraryMayUnloadOnlyWhenNothingIsHeld) {
  EXPECT_EQ(CanUnloadNow(), S_OK);
  void* out = nullptr;
  ASSERT_EQ(GetClassObject(CLSID_JXIeCatcher, IID_IClassFactory, &out), S_OK);
  auto* factory = static_cast<IClassFactory*>(out);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);  // the factory is held
  // The lock is taken before the factory is released, so the library stays pinned with the factory
  // gone.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, &out), S_OK);
  auto* object = static_cast<IDispatch*>(out);
  factory->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE);  // object and lock
  // An AddRef/Release pair nets to zero. The second Release drops the object's only original
  // reference, leaving just the lock.
  object->AddRef();
  object->Release();
  object->Release();
  EXPECT_EQ(CanUnloadNow(), S_FALSE);  // the lock
  ASSERT_EQ(factory->LockServer(0), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_OK);
  // An unlock without a lock is refused rather than hiding a later lock.
  EXPECT_EQ(factory->LockServer(0), E_UNEXPECTED);
  // Locking still works after the refused unlock. The final unlock on the next line leaves
  // UseCount at 0 for TearDown.
  ASSERT_EQ(factory->LockServer(1), S_OK);
  EXPECT_EQ(CanUnloadNow(), S_FALSE);
  ASSERT_EQ(factory->LockServer(0), S_OK);
}

// GetIDsOfNames matches "AddUrl" in any letter case to DISPID 1 and refuses every other name. No
// type information is offered. Invoke then refuses every call shape other than a method call with
// two unnamed string arguments, and only that shape starts the program.
TEST_F(CatcherTest, AddUrlIsFoundByNameAndCalledWithTwoStrings) {
  IJXIeCatcher* object = NewCatcher();
  ASSERT_NE(object, nullptr);
  for (const char* name : {"AddUrl", "addurl", "ADDURL"}) {
    std::string n = name;
    // A std::string buffer is passed as an OLECHAR*, so OLECHAR is a plain char in this build.
    OLECHAR* names[] = {n.data()};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK) << name;
    // The id that Invoke must be given for AddUrl.
    EXPECT_EQ(id, 1) << name;
  }
  std::string other = "AddUrls";
  OLECHAR* names[] = {other.data()};
  DISPID id = 0;
  EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id), DISP_E_UNKNOWNNAME);
  // A name it does not know also sets the output id to DISPID_UNKNOWN.
  EXPECT_EQ(id, DISPID_UNKNOWN);
  // count starts at 9 so that the 0 proves GetTypeInfoCount wrote it.
  uint32_t count = 9;
  EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  // Calls that are not AddUrl(string, string) start nothing.
  VARIANT args[3];
  for (VARIANT& v : args) VariantInit(&v);
  args[0].vt = VT_BSTR;
  args[0].bstrVal = SysAllocString("");
  args[1].vt = VT_I4;
  args[1].lVal = 7;
  args[2].vt = VT_BSTR;
  args[2].bstrVal = SysAllocString("http://x/");
  // Every case points at this id, but only the last case reports one named argument.
  DISPID named = 0;
  struct TCase {
    DISPID Member;
    uint16_t Flags;
    uint32_t Args;
    uint32_t Named;
    HRESULT Expected;
  };
  // The five cases are: a DISPID other than 1, a property put, one argument, three arguments, and
  // two arguments with one named. Each is refused with its own error.
  for (const TCase& c : {TCase{2, DISPATCH_METHOD, 2, 0, DISP_E_MEMBERNOTFOUND},
                         TCase{1, DISPATCH_PROPERTYPUT, 2, 0, DISP_E_MEMBERNOTFOUND},
                         TCase{1, DISPATCH_METHOD, 1, 0, DISP_E_BADPARAMCOUNT},
                         TCase{1, DISPATCH_METHOD, 3, 0, DISP_E_BADPARAMCOUNT},
                         TCase{1, DISPATCH_METHOD, 2, 1, DISP_E_NONAMEDARGS}}) {
    // With one argument the slice starts at args+2, so the lone argument is a string. The count
    // alone is then the reason for the refusal.
    DISPPARAMS params{c.Args == 1 ? args + 2 : args, &named, c.Args, c.Named};
    EXPECT_EQ(object->Invoke(c.Member, IID_NULL, 0, c.Flags, &params, nullptr, nullptr, nullptr), c.Expected)
        << c.Member << " " << c.Args;
  }
  // {url: 7, referer: ""}: the number is the wrong type, and says which.
  DISPPARAMS params{args, nullptr, 2, 0};
  // argError starts at 99 so the 1 proves it was written. 1 is the rgvarg index of the number.
  uint32_t argError = 99;
  EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &argError),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argError, 1u);
  // Same bad arguments, but a riid other than IID_NULL. The result is DISP_E_UNKNOWNINTERFACE, so
  // the riid is checked before the argument types.
  EXPECT_EQ(object->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  // None of the refused calls reached the launcher or the warner.
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(warnings_.empty());
  for (VARIANT& v : args) VariantClear(&v);

  // A string passed by reference is a string too (script engines do that).
  RecordProgram("/opt/q/", "quarrion");
  BSTR url = SysAllocString("http://h/r");
  VARIANT byRef[2];
  VariantInit(&byRef[0]);
  byRef[0].vt = VT_BSTR;
  byRef[0].bstrVal = nullptr;  // the empty string
  VariantInit(&byRef[1]);
  // The URL arrives as a pointer to a BSTR. AddUrl must follow it instead of refusing VT_BYREF.
  byRef[1].vt = VT_BSTR | VT_BYREF;
  byRef[1].pbstrVal = &url;
  DISPPARAMS refParams{byRef, nullptr, 2, 0};
  // result starts as VT_I4. Its VT_EMPTY afterwards shows AddUrl writes an empty result.
  VARIANT result;
  result.vt = VT_I4;
  // DISPATCH_METHOD combined with DISPATCH_PROPERTYGET is accepted as a method call.
  EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &refParams, &result,
                           nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_EMPTY);
  // byRef is never passed to VariantClear, so the test frees the BSTR it allocated itself.
  SysFreeString(url);
  ASSERT_EQ(started_.size(), 1u);
  // The argv is the joined program path, the "/ie" switch and the URL. The referer is not passed.
  EXPECT_EQ(started_[0], (std::vector<std::string>{"/opt/q/quarrion", "/ie", "http://h/r"}));
  object->Release();
}

// A script object standing in for a page's location: its value is whatever it
// was given, a string, a number or the object itself.
class TValueObject final : public IDispatch {
 public:
  // value_ is stored as given; the test clears the VARIANT it built once the cases are done.
  explicit TValueObject(VARIANT value) : value_(value) {}
  // Every interface is refused, so the catcher can reach this object's value only through Invoke.
  HRESULT QueryInterface(const IID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // AddRef and Release always return 1 and count nothing. The objects live on the test's stack and
  // are never deleted through Release.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  HRESULT GetTypeInfoCount(uint32_t*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(uint32_t, uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, OLECHAR**, uint32_t, uint32_t, DISPID*) override { return E_NOTIMPL; }
  // Only a property get of DISPID_VALUE is answered. asked_ counts every call, including refused
  // ones.
  HRESULT Invoke(DISPID member, const IID&, uint32_t, uint16_t flags, DISPPARAMS*, VARIANT* result,
                 EXCEPINFO*, uint32_t*) override {
    ++asked_;
    if (member != DISPID_VALUE || (flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
    *result = value_;
    // A string value is handed out as a fresh BSTR, so a caller can free the result without
    // freeing value_.
    if (value_.vt == VT_BSTR) result->bstrVal = SysAllocString(BstrToString(value_.bstrVal));
    // An empty value answers with the object itself. Reading that result's value gives the same
    // object again, without end.
    if (value_.vt == VT_EMPTY) {
      result->vt = VT_DISPATCH;
      result->pdispVal = this;
    }
    return S_OK;
  }
  int asked_ = 0;

 private:
  VARIANT value_;
};

// A URL given as an object is replaced by the value its DISPID_VALUE property returns. Only a
// string value is accepted: a number, or an object that keeps answering with itself, gives
// DISP_E_TYPEMISMATCH.
TEST_F(CatcherTest, AnObjectArgumentIsTakenByItsValue) {
  RecordProgram("/opt/q/", "quarrion");
  IJXIeCatcher* object = NewCatcher();
  ASSERT_NE(object, nullptr);
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString("http://h/page one.html");
  VARIANT number;
  VariantInit(&number);
  number.vt = VT_I4;
  number.lVal = 3;
  VARIANT itself;
  VariantInit(&itself);
  // location answers with a string, count with the number 3, and loop with itself.
  TValueObject location(text), count(number), loop(itself);
  struct TCase {
    TValueObject* Url;
    HRESULT Expected;
  };
  for (const TCase& c :
       {TCase{&location, S_OK}, TCase{&count, DISP_E_TYPEMISMATCH}, TCase{&loop, DISP_E_TYPEMISMATCH}}) {
    VARIANT args[2];
    VariantInit(&args[0]);
    args[0].vt = VT_BSTR;
    // A null BSTR is an empty referer.
    args[0].bstrVal = nullptr;
    VariantInit(&args[1]);
    args[1].vt = VT_DISPATCH;
    args[1].pdispVal = c.Url;
    DISPPARAMS params{args, nullptr, 2, 0};
    EXPECT_EQ(object->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              c.Expected);
  }
  // The catcher follows loop's self-reference more than once but gives up after a bounded number
  // of reads, between 2 and 9 here.
  EXPECT_GT(loop.asked_, 1);
  EXPECT_LT(loop.asked_, 10);
  ASSERT_EQ(started_.size(), 1u);
  // Only location's case started the program. The blank in its address arrives unchanged inside
  // the one argument.
  EXPECT_EQ(started_[0], (std::vector<std::string>{"/opt/q/quarrion", "/ie", "http://h/page one.html"}));
  // Only text owns a BSTR; number and itself hold none.
  VariantClear(&text);
  object->Release();
}

// Each address, whatever blanks, quotes, shell characters, backslashes or raw bytes it holds,
// reaches the launcher unchanged as the single third argv entry. The program folder with a blank
// in it stays one entry as well.
TEST_F(CatcherTest, TheAddressIsOneArgumentWhateverItHolds) {
  RecordProgram("/opt/my programs/", "quarrion");
  IJXIeCatcher* object = NewCatcher();
  const std::vector<std::string> urls = {
      "http://example.test/a page with blanks.html",
      "http://h/\"quoted\" \"\" x\"",
      "http://h/$(touch /tmp/pwned)`id`${HOME}",
      "http://h/a;rm -rf x; b&&c||d|e>f<g",
      "http://h/'single' \\back\\slash\\ \t tab",
      "http://h/\xC3\xA4\xFF bytes",
      "-not-a-switch",
      "",
  };
  // The referer holds a blank, a quote and a semicolon; it never appears in argv.
  for (const std::string& url : urls) EXPECT_EQ(InvokeAddUrl(object, url, "http://referer/ \" ;"), S_OK);
  ASSERT_EQ(started_.size(), urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(started_[i], (std::vector<std::string>{"/opt/my programs/quarrion", "/ie", urls[i]}));
  }
  EXPECT_TRUE(warnings_.empty());
  object->Release();
}

// An address containing CR, LF or NUL starts nothing. Each such address gives one warning with
// kRefusedAddressText as its text and the executable's path as its caption.
TEST_F(CatcherTest, AddressesWithLineBreaksOrNulsAreRefusedWithAWarning) {
  RecordProgram("/opt/q/", "quarrion");
  IJXIeCatcher* object = NewCatcher();
  // The length 12 keeps the NUL and the "b" after it. A string built from the bare literal would
  // end at the NUL.
  for (const std::string& url : {std::string("http://h/a\r\n/ie b"), std::string("http://h/a\nb"),
                                 std::string("http://h/a\rb"), std::string("http://h/a\0b", 12)}) {
    // A refusal still returns S_OK; it shows only as a warning.
    EXPECT_EQ(InvokeAddUrl(object, url, ""), S_OK);
  }
  EXPECT_TRUE(started_.empty());
  ASSERT_EQ(warnings_.size(), 4u);
  for (const TWarning& w : warnings_) {
    EXPECT_EQ(w.Text, kRefusedAddressText);
    EXPECT_EQ(w.Caption, ExecutablePath());
  }
  object->Release();
}

// The program counts as not found when the settings key, ProgPath or ProgName is missing, or when
// its start fails. Each case gives exactly one "could not be loaded" warning. The launcher is
// called only in the last case.
TEST_F(CatcherTest, AProgramThatCannotBeFoundOrStartedIsReported) {
  IJXIeCatcher* object = NewCatcher();
  struct TCase {
    const char* Name;
    bool Key;
    const char* Folder;
    const char* File;
    bool LaunchWorks;
  };
  for (const TCase& c : {TCase{"no settings key", false, nullptr, nullptr, true},
                         TCase{"no ProgPath", true, nullptr, "quarrion", true},
                         TCase{"no ProgName", true, "/opt/q/", nullptr, true},
                         TCase{"start fails", true, "/opt/q/", "quarrion", false}}) {
    SCOPED_TRACE(c.Name);
    // Each case starts from an empty store, so keys written by the previous case do not count.
    ClearStore();
    if (c.Key) RecordProgram(c.Folder, c.File);
    launchWorks_ = c.LaunchWorks;
    started_.clear();
    warnings_.clear();
    // Null URL and referer still go as far as reading the settings and starting the program.
    EXPECT_EQ(object->AddUrl(nullptr, nullptr), S_OK);
    // In the first three cases the program is never found, so nothing is started. When the start
    // fails, the launcher was called once and returned false.
    EXPECT_EQ(started_.size(), c.LaunchWorks ? 0u : 1u);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_EQ(warnings_[0].Text, "Ostrevel could not be loaded.");
    EXPECT_EQ(warnings_[0].Caption, ExecutablePath());
  }
  // A settings file that is not ours reads as no settings.
  ClearStore();
  std::filesystem::create_directories(ConfigDir());
  // A CurrentUser store file with unreadable content must act like a missing key and give the same
  // single warning.
  std::ofstream(ConfigDir() + "/" + RegistryFileName(TRegRoot::CurrentUser)) << "garbage\n";
  warnings_.clear();
  EXPECT_EQ(object->AddUrl(nullptr, nullptr), S_OK);
  EXPECT_EQ(warnings_.size(), 1u);
  object->Release();
}

// No warning helper lies beside this test program: the text goes to standard error.
TEST_F(CatcherTest, WithoutItsHelperTheWarningGoesToStandardError) {
  // With the hook cleared, HandOver falls back to its own warning path. Here that writes
  // "<executable path>: <text>" and a newline to standard error.
  SetWarner(nullptr);
  ::testing::internal::CaptureStderr();
  // HandOver is called directly, without the COM object, and SetUp left no settings, so the
  // program cannot be found.
  HandOver("http://h/");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), ExecutablePath() + ": Ostrevel could not be loaded.\n");
  // The launcher hook is still set but never called, because no program path could be read.
  EXPECT_TRUE(started_.empty());
}

// Everything below our keys, and the shared parents, exist beforehand with
// entries of others, so "exactly" can be checked both ways.
TEST_F(CatcherTest, RegistrationWritesAndRemovesExactlyItsEntries) {
  {
    // These keys sit beside the catcher's own entries under the same parents, CLSID, TypeLib and
    // Interface. A registration that wrote into them or removed a shared parent would show up as a
    // difference from before.
    TRegistry reg(TRegRoot::ClassesRoot);
    for (const char* key : {"/CLSID/{00000000-1111-2222-3333-444444444444}/InprocServer32",
                            "/TypeLib/{00000000-1111-2222-3333-555555555555}/2.0", "/Interface/{x}",
                            "/Other.Prog/Clsid", "/.ZJX"}) {
      reg.OpenKey(key, true);
      reg.WriteString("", "theirs");
    }
    reg.CloseKey();
  }
  // The whole ClassesRoot store as it stands before registration. The later comparisons are
  // against this.
  const testsupport::TStoreDump before = testsupport::DumpStore(TRegRoot::ClassesRoot);

  ASSERT_EQ(RegisterServer(), S_OK);
  testsupport::TStoreDump after = testsupport::DumpStore(TRegRoot::ClassesRoot);
  // ModulePath is the library's own file. It is written as the in-process server and as the type
  // library's path.
  const std::string lib = ModulePath();
  ASSERT_FALSE(lib.empty());
  // Everything before the last '/', used as HELPDIR: "/a/b/lib.so" gives "/a/b".
  const std::string folder = lib.substr(0, lib.rfind('/'));
  const std::string cls = "CLSID/{3B392B55-EB16-4018-835C-5F5443D8AB22}";
  const std::string tlb = "TypeLib/{8A62367D-22BA-46AD-BD45-7521A27B8546}";
  const std::string itf = "Interface/{091FD3CD-4EB0-47A2-A5B5-0FE5ACF1B4A1}";
  const std::string libid = "str {8A62367D-22BA-46AD-BD45-7521A27B8546}";
  // A default value holding `text`, as the file writes it ("%" escapes).
  auto def = [](const std::string& text) { return std::map<std::string, std::string>{{"", "str " + text}}; };
  // Expected equals before plus one entry for each key the registration writes. Keys that hold no
  // values map to an empty value list.
  testsupport::TStoreDump expected = before;
  // "str " followed by nothing is an empty default value.
  expected[cls] = {{"", "str "}};
  expected[cls + "/InprocServer32"] = {{"", "str " + lib}, {"ThreadingModel", "str Apartment"}};
  expected[cls + "/ProgID"] = def("JXCatcher.JXIeCatcher");
  expected[cls + "/TypeLib"] = {{"", libid}};
  expected[cls + "/Version"] = def("1.0");
  expected["JXCatcher.JXIeCatcher"] = {{"", "str "}};
  expected["JXCatcher.JXIeCatcher/Clsid"] = def("{3B392B55-EB16-4018-835C-5F5443D8AB22}");
  expected[tlb] = {};
  // The blank in the library's name is stored as "%20", the file's escape form.
  expected[tlb + "/1.0"] = def("JXCatcher%20Library");
  expected[tlb + "/1.0/409"] = {};
  // The type library is registered for locale 409 under a "linux" subkey that names the library
  // file.
  expected[tlb + "/1.0/409/linux"] = def(lib);
  expected[tlb + "/1.0/FLAGS"] = def("0");
  expected[tlb + "/1.0/HELPDIR"] = def(folder);
  expected[itf] = def("IJXIeCatcher");
  expected[itf + "/TypeLib"] = {{"", libid}, {"Version", "str 1.0"}};
  EXPECT_EQ(after, expected);
  // RegisteredKeys names exactly the added keys: each one is present afterwards, and their number
  // equals the growth of the store.
  std::vector<std::string> keys = RegisteredKeys();
  for (const std::string& key : keys) EXPECT_EQ(after.count(key), 1u) << key;
  EXPECT_EQ(after.size() - before.size(), keys.size());

  // Again: nothing changes.
  ASSERT_EQ(RegisterServer(), S_OK);
  // A second registration leaves the store exactly as the first one did.
  EXPECT_EQ(testsupport::DumpStore(TRegRoot::ClassesRoot), expected);

  // Unregistering restores before exactly, including the others' keys under the shared parents.
  // Doing it a second time succeeds and changes nothing.
  ASSERT_EQ(UnregisterServer(), S_OK);
  EXPECT_EQ(testsupport::DumpStore(TRegRoot::ClassesRoot), before);
  ASSERT_EQ(UnregisterServer(), S_OK);
  EXPECT_EQ(testsupport::DumpStore(TRegRoot::ClassesRoot), before);
}

// When the ClassesRoot store cannot be read, both registration and unregistration return E_FAIL.
// The file is left byte for byte as it was.
TEST_F(CatcherTest, RegistrationFailsWhenTheStoreCannotBeRead) {
  std::filesystem::create_directories(ConfigDir());
  const std::string file = ConfigDir() + "/" + RegistryFileName(TRegRoot::ClassesRoot);
  std::ofstream(file) << "not a store\n";
  EXPECT_EQ(RegisterServer(), E_FAIL);
  EXPECT_EQ(UnregisterServer(), E_FAIL);
  EXPECT_EQ(testsupport::ReadFile(file), "not a store\n");
}

}  // namespace
}  // namespace catcher
