/*
 * Tests that KeyedArchive stores values and custom objects in the NSKeyedArchiver property-list
 * layout, reads them back unchanged and answers malformed input with a failed result and a reason.
 * In this layout the objects lie in one flat $objects list, refer to each other by index (UID) and
 * are entered through a named key in $top. Round trips run in binary and XML; layout checks use
 * the plain plist parser on an archive just written. Malformed archives are mostly put together as
 * XML text by small helpers, which gives a test control over each UID.
 */
#include "foundation/values/KeyedArchive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/values/Plist.h"

namespace tarsel {
namespace {

// A small archived class in the shape of the stored records: numbers and
// flags coded inline, texts, a date and a list coded as objects.
struct Job {
  // The templates take the class name from here: archiveObjects writes it into the record, and
  // unarchiveObject refuses an object stored under another name.
  static constexpr std::string_view kArchiveClassName = "TarselScheduleItem";
  std::int64_t scheduleType = 0;
  bool sendEmailNotification = false;
  double weight = 0;
  std::string destination;
  Value::Date scheduleTime;
  std::vector<std::int64_t> days;

  // The keys are the stored format, so they must match those in initWithCoder; the order need not,
  // since fields are looked up by name. Adding a field means changing both methods.
  void encodeWithCoder(ArchivedObject& coder) const {
    coder.encodeInteger(scheduleType, "scheduleType");
    coder.encodeObject(Value(scheduleTime), "scheduleTime");
    coder.encodeObject(Value(destination), "destination");
    coder.encodeBool(sendEmailNotification, "sendEmailNotification");
    coder.encodeDouble(weight, "weight");
    Value::Array d;
    for (auto x : days) d.emplace_back(x);
    coder.encodeObject(Value(d), "selectedDaysForSchedule");
  }
  // Absent or mistyped fields read as zero, false or empty text, so an incomplete record still
  // produces a Job and not an error.
  static Job initWithCoder(const ArchivedObject& coder) {
    Job j;
    j.scheduleType = coder.decodeIntegerForKey("scheduleType");
    j.sendEmailNotification = coder.decodeBoolForKey("sendEmailNotification");
    j.weight = coder.decodeDoubleForKey("weight");
    j.destination = coder.decodeStringForKey("destination");
    j.scheduleTime = coder.decodeDateForKey("scheduleTime").value_or(Value::Date{});
    // The pointer is null for an absent key and for a stored nil, so it is tested before use.
    // Members that are not scalars are skipped.
    if (const ArchiveValue* d = coder.decodeObjectForKey("selectedDaysForSchedule"); d && d->isArray())
      for (const auto& e : d->array())
        if (e.isScalar()) j.days.push_back(e.scalar().asInteger());
    return j;
  }
  // Doubles are compared exactly, so the round trip has to return the same value, not a near one.
  bool operator==(const Job&) const = default;
};

// A tree of awkward values: empty text, array, dictionary and data, integers at both ends of 64
// bits, zero bytes inside data, and nulls as members of an array and a dictionary.
Value sampleTree() {
  Value::Data bytes{0x00, 0xff, 0x10, 0x00, 0x7f};
  // The text "$null" equals the marker in slot 0 of the object list and must still come back as
  // text, not as null. Among the dates, 978307200 is the start of 2001, from which the archive
  // counts, so it is stored as 0 and the 1970 date as a negative number.
  return Value::makeDictionary({
      {"strings", Value::makeArray({"", "plain", "ünïcødé ✓", "$null", "a string with spaces"})},
      {"integers", Value::makeArray({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 40,
                                     -(std::int64_t{1} << 33)})},
      {"reals", Value::makeArray({3.25, -0.5, 1e300, -2.5e-10})},
      {"bools", Value::makeArray({true, false})},
      {"dates", Value::makeArray({Value::dateFromSeconds1970(1709672823.5),
                                  Value::dateFromSeconds1970(978307200.0),
                                  Value::dateFromSeconds1970(0)})},
      {"data", Value::makeArray({Value(bytes), Value(Value::Data{})})},
      {"nulls", Value::makeArray({Value(), 1, Value()})},
      {"nested", Value::makeDictionary({{"level2", Value::makeArray({Value::makeArray({Value::makeDictionary(
                                                       {{"deep", "yes"}, {"empty", Value::makeArray()}})})})},
                                        {"emptyDict", Value::makeDictionary()},
                                        {"nullMember", Value()}})},
  });
}

// The parameter is the output format; the reader is not told it and has to recognise it from the
// bytes.
class KeyedArchiveFormats : public ::testing::TestWithParam<PlistFormat> {};

TEST_P(KeyedArchiveFormats, ValueTreeRoundTrips) {
  const Value tree = sampleTree();
  auto bytes = KeyedArchive::archivedData(tree, "root", GetParam());
  ASSERT_TRUE(bytes) << bytes.status().message();
  auto back = KeyedArchive::unarchive(*bytes);
  ASSERT_TRUE(back) << back.status().message();
  // toValue works here because the tree holds no custom object; with one inside it would fail.
  auto value = back->toValue();
  ASSERT_TRUE(value) << value.status().message();
  EXPECT_EQ(*value, tree) << value->toJson(true);
}

TEST_P(KeyedArchiveFormats, CustomClassesRoundTripUnderACallersRootKey) {
  // The jobs vary the edges: a negative weight, a date with a fraction, an empty list of days, an
  // empty destination and a date that is zero in archive time.
  std::vector<Job> jobs(3);
  jobs[0] = {0, true, 1.5, "My Tarsel", Value::Date{1709672820}, {1, 3, 5}};
  jobs[1] = {1, false, -2, "Backup drive", Value::Date{1709676420.25}, {}};
  jobs[2] = {2, true, 0, "", Value::Date{978307200}, {0, 6}};
  auto bytes = KeyedArchive::archivedData(archiveObjects(jobs), "Schedules", GetParam());
  ASSERT_TRUE(bytes) << bytes.status().message();

  auto root = KeyedArchive::unarchive(*bytes, "Schedules");
  ASSERT_TRUE(root) << root.status().message();
  ASSERT_TRUE(root->isArray());
  ASSERT_TRUE(root->array()[0].isObject());
  // The class list starts with the object's own class and ends with the base class.
  EXPECT_EQ(root->array()[0].object().classes(), (std::vector<std::string>{"TarselScheduleItem", "NSObject"}));
  auto back = unarchiveObjects<Job>(*root);
  ASSERT_TRUE(back) << back.status().message();
  EXPECT_EQ(*back, jobs);

  // Another root key holds nothing.
  auto other = KeyedArchive::unarchive(*bytes, "root");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->isNull());
}

// The function supplies readable test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BinaryAndXml, KeyedArchiveFormats,
                         ::testing::Values(PlistFormat::Binary, PlistFormat::Xml),
                         [](const auto& info) { return info.param == PlistFormat::Binary ? "Binary" : "Xml"; });

TEST(KeyedArchive, WritesTheKeyedArchiverLayout) {
  ArchivedObject item("TarselScheduleItem");
  item.encodeInteger(3, "frequency");
  item.encodeBool(true, "notifyOnFailure");
  item.encodeObject(Value("None"), "username");
  item.encodeObject(Value("None"), "profileName");  // equal texts are stored once
  ArchiveValue list(ArchiveValue::Array{ArchiveValue(item)});
  auto bytes = KeyedArchive::archivedData(list, "Schedules", PlistFormat::Xml);
  ASSERT_TRUE(bytes);
  // The plain reader shows UIDs as {"CF$UID": n}.
  auto plain = parsePlist(*bytes);
  ASSERT_TRUE(plain) << plain.status().message();
  const Value& p = *plain;
  EXPECT_EQ(p.stringFor("$archiver"), "NSKeyedArchiver");
  EXPECT_EQ(p.integerFor("$version"), 100000);
  // Gives -1 both for a missing entry and for one that is not a reference, a value no real UID
  // has.
  auto uid = [](const Value* v) { return v ? v->integerFor("CF$UID", -1) : -1; };
  const Value& objects = *p.get("$objects");
  ASSERT_TRUE(objects.isArray());
  EXPECT_EQ(objects.at(0), Value("$null"));
  const std::int64_t rootUid = uid(p.get("$top")->get("Schedules"));
  // UID 0 is the "$null" slot, so a root that holds something must have a higher index.
  ASSERT_GT(rootUid, 0);
  const Value& array = objects.at(rootUid);
  ASSERT_EQ(array.get("NS.objects")->size(), 1u);
  // The class is itself an entry in the list, reached through the $class reference.
  EXPECT_EQ(objects.at(uid(array.get("$class"))).stringFor("$classname"), "NSArray");
  const Value& object = objects.at(uid(&array.get("NS.objects")->at(0)));
  EXPECT_EQ(object.integerFor("frequency"), 3);  // inline
  EXPECT_EQ(object.get("notifyOnFailure")->boolean(), true);
  // Both fields hold "None", and equal texts share one entry, so the two references carry the same
  // number.
  EXPECT_EQ(uid(object.get("username")), uid(object.get("profileName")));
  EXPECT_EQ(objects.at(uid(object.get("username"))), Value("None"));
  const Value& cls = objects.at(uid(object.get("$class")));
  EXPECT_EQ(cls.stringFor("$classname"), "TarselScheduleItem");
  EXPECT_EQ(*cls.get("$classes"), Value::makeArray({"TarselScheduleItem", "NSObject"}));
}

// An archive in the layout the platform's archiver writes, with mutable
// classes, NS.string / NS.data, a set, an integer NS.time and a nil field.
constexpr const char* kPlatformArchive = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>$archiver</key><string>NSKeyedArchiver</string>
  <key>$objects</key>
  <array>
    <string>$null</string>
    <dict>
      <key>$class</key><dict><key>CF$UID</key><integer>9</integer></dict>
      <key>NS.objects</key><array><dict><key>CF$UID</key><integer>2</integer></dict></array>
    </dict>
    <dict>
      <key>$class</key><dict><key>CF$UID</key><integer>8</integer></dict>
      <key>scheduleType</key><integer>1</integer>
      <key>isAutoSyncEnabled</key><false/>
      <key>scheduleTime</key><dict><key>CF$UID</key><integer>3</integer></dict>
      <key>destination</key><dict><key>CF$UID</key><integer>5</integer></dict>
      <key>password</key><dict><key>CF$UID</key><integer>0</integer></dict>
      <key>emailids</key><dict><key>CF$UID</key><integer>7</integer></dict>
      <key>selectedDaysForSchedule</key><dict><key>CF$UID</key><integer>11</integer></dict>
      <key>blob</key><dict><key>CF$UID</key><integer>12</integer></dict>
    </dict>
    <dict>
      <key>NS.time</key><integer>731000000</integer>
      <key>$class</key><dict><key>CF$UID</key><integer>4</integer></dict>
    </dict>
    <dict><key>$classname</key><string>NSDate</string><key>$classes</key><array><string>NSDate</string><string>NSObject</string></array></dict>
    <dict>
      <key>NS.string</key><string>My Tarsel</string>
      <key>$class</key><dict><key>CF$UID</key><integer>6</integer></dict>
    </dict>
    <dict><key>$classname</key><string>NSMutableString</string><key>$classes</key><array><string>NSMutableString</string><string>NSString</string><string>NSObject</string></array></dict>
    <string>a@b.com</string>
    <dict><key>$classname</key><string>TarselScheduleItem</string><key>$classes</key><array><string>TarselScheduleItem</string><string>NSObject</string></array></dict>
    <dict><key>$classname</key><string>NSMutableArray</string><key>$classes</key><array><string>NSMutableArray</string><string>NSArray</string><string>NSObject</string></array></dict>
    <dict><key>$classname</key><string>NSSet</string><key>$classes</key><array><string>NSSet</string><string>NSObject</string></array></dict>
    <dict>
      <key>NS.objects</key><array><dict><key>CF$UID</key><integer>13</integer></dict></array>
      <key>$class</key><dict><key>CF$UID</key><integer>10</integer></dict>
    </dict>
    <dict>
      <key>NS.data</key><data>AAEC</data>
      <key>$class</key><dict><key>CF$UID</key><integer>14</integer></dict>
    </dict>
    <integer>-3</integer>
    <dict><key>$classname</key><string>NSMutableData</string><key>$classes</key><array><string>NSMutableData</string><string>NSData</string><string>NSObject</string></array></dict>
  </array>
  <key>$top</key><dict><key>Schedules</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>
  <key>$version</key><integer>100000</integer>
</dict>
</plist>)";

TEST(KeyedArchive, ReadsThePlatformsMutableAndWrappedForms) {
  // The path through the archive: $top gives UID 1, an array whose member is UID 2, the record,
  // and the record's class is UID 8. The class entry may come after the objects that use it.
  auto root = KeyedArchive::unarchive(kPlatformArchive, "Schedules");
  ASSERT_TRUE(root) << root.status().message();
  ASSERT_TRUE(root->isArray());
  ASSERT_EQ(root->array().size(), 1u);
  const ArchivedObject& o = root->array()[0].object();
  EXPECT_EQ(o.className(), "TarselScheduleItem");
  EXPECT_EQ(o.decodeIntegerForKey("scheduleType"), 1);
  EXPECT_FALSE(o.decodeBoolForKey("isAutoSyncEnabled"));
  // NS.time counts seconds from 1 January 2001 UTC, which is 978307200 seconds after the Unix
  // epoch. Here that gives 731000000 + 978307200 = 1709307200, although the number was stored as
  // an integer.
  EXPECT_EQ(o.decodeDateForKey("scheduleTime")->secondsSince1970, 731000000.0 + 978307200.0);
  EXPECT_EQ(o.decodeStringForKey("destination"), "My Tarsel");
  // This field refers to UID 0, which means nil. The key is present, yet decoding gives a null
  // pointer, so the two calls answer different questions.
  EXPECT_EQ(o.decodeObjectForKey("password"), nullptr);
  EXPECT_TRUE(o.containsValueForKey("password"));
  EXPECT_EQ(o.decodeStringForKey("emailids"), "a@b.com");
  // A set is read as an array; its one member is UID 13, the integer -3.
  EXPECT_EQ(*o.decodeObjectForKey("selectedDaysForSchedule"), ArchiveValue(Value::makeArray({-3})));
  EXPECT_EQ(*o.decodeObjectForKey("blob"), ArchiveValue(Value(Value::Data{0, 1, 2})));
  EXPECT_EQ(o.decodeIntegerForKey("missing"), 0);
  EXPECT_FALSE(o.decodeBoolForKey("missing"));
  // The field holds an integer, and asking for a text gives "" without a conversion.
  EXPECT_EQ(o.decodeStringForKey("scheduleType"), "");  // mistyped reads as nothing
}

TEST(KeyedArchive, UnarchiveObjectRejectsAnotherClass) {
  ArchivedObject other("SomethingElse");
  auto job = unarchiveObject<Job>(ArchiveValue(other));
  EXPECT_FALSE(job);
  // The context names the class that was found, so a failed load shows what the archive held.
  EXPECT_NE(job.status().context().find("SomethingElse"), std::string::npos);
  EXPECT_FALSE(unarchiveObject<Job>(ArchiveValue(Value("text"))));
  // One member that is not an object fails the whole list; it is not skipped.
  EXPECT_FALSE(unarchiveObjects<Job>(ArchiveValue(Value::makeArray({"text"}))));
}

TEST(KeyedArchive, ToValueFailsWhenAnObjectIsInside) {
  // A plain Value has no form for a custom object, so one such member makes the conversion of the
  // whole tree fail and is not dropped.
  ArchiveValue v(ArchiveValue::Array{ArchiveValue(Value(1)), ArchiveValue(ArchivedObject("X"))});
  EXPECT_FALSE(v.toValue());
}

TEST(KeyedArchive, EncodingFailsCleanlyOnWhatCannotBeStored) {
  // The explicit length keeps the zero byte inside the string; without it the text would end after
  // "a".
  EXPECT_FALSE(KeyedArchive::archivedData(Value(std::string("a\0b", 3))));
  ArchivedObject bad("X");
  // The layout uses "$class" for the reference to the class, so a field of that name would collide
  // with it.
  bad.encodeInteger(1, "$class");
  EXPECT_FALSE(KeyedArchive::archivedData(ArchiveValue(bad)));
  EXPECT_FALSE(KeyedArchive::archivedData(Value(1), ""));
  Value deep = Value::makeArray();
  // Each turn moves the tree into one more array, so 301 arrays are nested at the end, more than
  // the encoder accepts.
  for (int i = 0; i < 300; ++i) {
    Value::Array wrapper;
    wrapper.push_back(std::move(deep));
    deep = Value(std::move(wrapper));
  }
  auto r = KeyedArchive::archivedData(deep);
  EXPECT_FALSE(r);
}

TEST(KeyedArchive, EveryTruncationOfAnArchiveFailsCleanly) {
  auto bytes = KeyedArchive::archivedData(sampleTree(), "root", PlistFormat::Binary);
  ASSERT_TRUE(bytes);
  // Every cut inside the header, then a sample through the body, then every
  // cut inside the trailer that locates the objects.
  auto cuts = [](std::size_t size) {
    std::vector<std::size_t> out;
    // The step depends on the place: 1 up to offset 16, then 11, then 1 again near the end. For
    // 200 bytes the cuts are 0 to 16, then 27, 38 and so on to 137, then each offset to 199. The
    // full size is left out because that archive is valid.
    for (std::size_t n = 0; n < size; n += (n < 16 || n + 64 > size) ? 1 : 11) out.push_back(n);
    return out;
  };
  for (std::size_t n : cuts(bytes->size())) {
    auto r = KeyedArchive::unarchive(std::string_view(*bytes).substr(0, n));
    EXPECT_FALSE(r) << "a prefix of " << n << " bytes was accepted";
  }
  auto xml = KeyedArchive::archivedData(sampleTree(), "root", PlistFormat::Xml);
  ASSERT_TRUE(xml);
  // Up to the end of the top-level dictionary (the closing plist tag alone is not data).
  const std::size_t end = xml->rfind("</dict>");
  // A prefix shorter than this bound lacks the last closing dictionary tag. The step of 37 samples
  // the text, as trying each offset would cost far more parsing.
  for (std::size_t n = 0; n < end; n += 37) {
    auto r = KeyedArchive::unarchive(std::string_view(*xml).substr(0, n));
    EXPECT_FALSE(r) << "a prefix of " << n << " bytes was accepted";
  }
}

// In XML a reference is written as a dictionary with the single key CF$UID.
std::string uidXml(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }

// An archive whose $objects are the given elements after "$null", with "root" -> UID 1.
std::string archiveXml(const std::vector<std::string>& objects, const std::string& top = uidXml(1),
                       const std::string& archiver = "NSKeyedArchiver", const std::string& first = "$null") {
  // The defaults describe a correct archive, so a case that passes another root reference,
  // archiver name or first entry spoils just that part.
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>";
  s += "<key>$archiver</key><string>" + archiver + "</string><key>$version</key><integer>100000</integer>";
  s += "<key>$top</key><dict><key>root</key>" + top + "</dict><key>$objects</key><array><string>" + first +
       "</string>";
  for (const auto& o : objects) s += o;
  return s + "</array></dict></plist>";
}

std::string arrayClassXml() {
  return "<dict><key>$classname</key><string>NSArray</string><key>$classes</key><array><string>NSArray</string>"
         "<string>NSObject</string></array></dict>";
}

// The second argument is the position at which the caller puts the class entry. For example,
// arrayXml({1}, 2) as the first object is an array with itself as its member and its class in the
// next slot.
std::string arrayXml(std::vector<int> members, int classUid) {
  std::string s = "<dict><key>NS.objects</key><array>";
  for (int m : members) s += uidXml(m);
  return s + "</array><key>$class</key>" + uidXml(classUid) + "</dict>";
}

TEST(KeyedArchive, MalformedArchivesFailWithAClearReason) {
  const std::string objClass =
      "<dict><key>$classname</key><string>Node</string><key>$classes</key><array><string>Node</string></array></dict>";
  const std::string dictClass =
      "<dict><key>$classname</key><string>NSDictionary</string><key>$classes</key><array><string>NSDictionary</string>"
      "</array></dict>";
  const std::string dateClass =
      "<dict><key>$classname</key><string>NSDate</string><key>$classes</key><array><string>NSDate</string></array>"
      "</dict>";
  struct Case {
    const char* name;
    std::string xml;
    // Checking the reason keeps a case from passing through an unrelated error, such as a slip in
    // its own XML.
    const char* reason;  // a word the error must hold
  };
  // UIDs follow the order of the given elements, starting at 1. In the case with two objects, the
  // first has "next" set to 2 and the second has it set to 1, while both take the class at 3.
  const std::vector<Case> cases = {
      {"array holding itself", archiveXml({arrayXml({1}, 2), arrayClassXml()}), "cyclic"},
      {"two objects pointing at each other",
       archiveXml({"<dict><key>$class</key>" + uidXml(3) + "<key>next</key>" + uidXml(2) + "</dict>",
                   "<dict><key>$class</key>" + uidXml(3) + "<key>next</key>" + uidXml(1) + "</dict>", objClass}),
       "cyclic"},
      {"member UID out of range", archiveXml({arrayXml({99}, 2), arrayClassXml()}), "out of range"},
      {"root UID out of range", archiveXml({"<string>x</string>"}, uidXml(5)), "out of range"},
      {"class UID out of range", archiveXml({arrayXml({}, 40)}), "out of range"},
      {"$class missing", archiveXml({"<dict><key>NS.objects</key><array/></dict>"}), "$class"},
      {"class without a name", archiveXml({arrayXml({}, 2), "<dict><key>$classes</key><array/></dict>"}),
       "$classname"},
      {"NS.objects holds a value", archiveXml({"<dict><key>NS.objects</key><array><integer>3</integer></array>"
                                               "<key>$class</key>" + uidXml(2) + "</dict>",
                                               arrayClassXml()}),
       "non-reference"},
      {"dictionary key not a text",
       archiveXml({"<dict><key>NS.keys</key><array>" + uidXml(3) + "</array><key>NS.objects</key><array>" +
                       uidXml(3) + "</array><key>$class</key>" + uidXml(2) + "</dict>",
                   dictClass, "<integer>7</integer>"}),
       "key"},
      {"keys and objects differ in length",
       archiveXml({"<dict><key>NS.keys</key><array/><key>NS.objects</key><array>" + uidXml(3) +
                       "</array><key>$class</key>" + uidXml(2) + "</dict>",
                   dictClass, "<string>v</string>"}),
       "length"},
      {"date without time", archiveXml({"<dict><key>$class</key>" + uidXml(2) + "</dict>", dateClass}), "NS.time"},
      {"top entry not a reference", archiveXml({"<string>x</string>"}, "<integer>1</integer>"), "reference"},
      {"wrong archiver", archiveXml({"<string>x</string>"}, uidXml(1), "NSArchiver"), "$archiver"},
      {"objects not starting with $null", archiveXml({"<string>x</string>"}, uidXml(1), "NSKeyedArchiver", "x"),
       "$null"},
      {"an object that is a bare array", archiveXml({"<array/>"}), "object 1"},
      {"not a plist", "this is not a property list", "property list"},
      {"top level not a dictionary", "<plist version=\"1.0\"><array/></plist>", "dictionary"},
  };
  for (const auto& c : cases) {
    auto r = KeyedArchive::unarchive(c.xml);
    // An accepted archive ends the test here, because there would be no failure status to read
    // below.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.status().context().find(c.reason), std::string::npos) << c.name << ": " << r.status().context();
  }
}

TEST(KeyedArchive, AStringWithNulIsMalformedNotAStop) {
  auto archived = KeyedArchive::archivedData(Value(Value::makeDictionary({{"destination", "aXb"}})));
  ASSERT_TRUE(archived) << archived.status().context();
  std::string bytes = *archived;
  const auto at = bytes.find("aXb");
  ASSERT_NE(at, std::string::npos);
  // One byte replaces another, so the length stays the same and nothing after it moves. The one
  // change is a zero byte inside the text.
  bytes[at + 1] = '\0';
  auto r = KeyedArchive::unarchive(bytes, "root");
  ASSERT_FALSE(r);
  EXPECT_NE(r.status().context().find("NUL"), std::string::npos) << r.status().context();
  // The control case: the same byte changed to a letter is accepted, so it was the zero byte that
  // caused the refusal above and not the patching.
  bytes[at + 1] = 'Y';
  auto fine = KeyedArchive::unarchive(bytes, "root");
  ASSERT_TRUE(fine) << fine.status().context();
}

TEST(KeyedArchive, SharedReferencesCannotExpandWithoutLimit) {
  // Object k is an array holding object k-1 twice: 40 levels expand to 2^40 values.
  std::vector<std::string> objects{arrayClassXml(), "<string>leaf</string>"};
  // The class has UID 1 and the leaf UID 2, so the array pushed for k gets UID k. UID 3 expands to
  // 2 leaves, UID 4 to 4, and UID 42 to 2^40.
  for (int k = 3; k < 43; ++k) objects.push_back(arrayXml({k - 1, k - 1}, 1));
  const auto start = std::chrono::steady_clock::now();
  auto r = KeyedArchive::unarchive(archiveXml(objects, uidXml(42)));
  EXPECT_FALSE(r);
  // Sharing an entry is legal and there is no cycle here, so the reader has to limit how much it
  // expands. The short input gives no hint of the size of the result.
  EXPECT_NE(r.status().context().find("expands"), std::string::npos) << r.status().context();
  // The time limit matters as much as the failure: a reader that expanded everything before
  // refusing would not finish in time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(KeyedArchive, DeepNestingFailsInsteadOfExhaustingTheStack) {
  // Object k (k >= 2) is an array holding object k+1; the last one is empty.
  std::vector<std::string> objects{arrayClassXml()};
  const int levels = 5000;
  // The arrays take UIDs 2 to 4999, each pointing at the next, and the empty one below is UID
  // 5000. There is no cycle and little to expand, so it takes a limit on depth to stop the reader.
  for (int k = 2; k < levels; ++k) objects.push_back(arrayXml({k + 1}, 1));
  objects.push_back(arrayXml({}, 1));
  auto r = KeyedArchive::unarchive(archiveXml(objects, uidXml(2)));
  EXPECT_FALSE(r);
  EXPECT_NE(r.status().context().find("deeply"), std::string::npos) << r.status().context();
}

TEST(KeyedArchive, ArchiveWithoutTheRootKeyReadsAsNull) {
  auto bytes = KeyedArchive::archivedData(Value(5), "other");
  ASSERT_TRUE(bytes);
  // The call without a key looks for "root", while the value was stored under "other". The archive
  // is well formed, so the result is a null value and not an error.
  auto r = KeyedArchive::unarchive(*bytes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->isNull());
}

}  // namespace
}  // namespace tarsel
