/*
 * Known-answer and limit self-tests of the two SP 800-90A generators. They
 * run on generator objects of the tested object's own method, built fresh
 * for every record: fixed entropy reaches them through a One-Time-Pad object
 * in pad mode, and the internal state after instantiation, or the state and
 * output after one generate from a known state, is compared with the stored
 * answer. A failure puts the tested object into the error state.
 */
#include "crypto_kernel/digest/r_ck_digest_local.h"
#include "crypto_kernel/mac/r_ck_mac.h"
#include "crypto_kernel/random/r_ck_random.h"

#include <cstring>
#include <iterator>

namespace {

using Record = R_CK_DRBG_RECORD;

/* The answers follow from SP 800-90A: instantiate from K (Key) = 0 and
 * V = 0x01 (CTR: 0) with the record's entropy, the nonce drawn after it
 * (HMAC) and the personalisation; generate one block from K (Key) = 0 and
 * V = 0x01 with the additional input, reseeding first with prediction
 * resistance. */
const Record kHmacInstantiate[] = {
    {112, r_ck_sha1_impl_select, -1, "", "30ac20ed885ee306798c9173a51e891e3c0b9bfc",
     "60463d633b71010311d8408f320b5a49a37b4f78", nullptr,
     "b9f0d3a1ed0081eca0ee2996a43940d4913b090cadc211af813e17ed3f7dcdaf22ab82"},
    {128, r_ck_sha1_impl_select, -1, "", "6574c49e9a45be0b8c0f34072098af2c6b388f2d",
     "067f032f69519b8ccf29618258e2fc530dd73288", nullptr,
     "a1bb630c0449b4467b5ed86e05fa6b192b74f979e036d678c50cef1a36d801926d553b5b1a466400"},
    {192, ri_digest_select_sha224, -1, "", "c39d9029b11817d9ad77dc267c7c93796f6cebb56464466117ddc0f6",
     "79bebcb659e9c645c709bd4c236249457dbd26f5095e88fb3b1a1d75", nullptr,
     "fe3fcbac905f86cf751f17633b0b914e32e333e92cc982bc8bbf0ec0f4cfbe8e99c33d83527fd0813d38e76789287042"
     "b1fbe79709f95a7b6eceaf28"},
    {256, ri_digest_select_sha256, -1, "", "25557ef600dedccc649629a358a8b7a9afd7280e6a8a724ff097dc065631a231",
     "0184b69db3d34bd41a6e85d2bb6df615fc38affa76dd7c2c67dc63b12ef4945b", nullptr,
     "82381f5d3dd47fc650de2b83baec8405b0401636bf13ec890b5799f5f0c79ff7101929af98128042425edaafa0497147"
     "87a2a421b688bc3f808e01e273ffacd0ab76b2e7023f6e59933db7f43d70a19c"},
    {112, r_ck_sha1_impl_select, -1, "4e0e", "a9022e9ba4041ca07d53a6f88c297c881c1160c0",
     "8e81792b5e92b61eaeff06efb117527ae146fa1b", nullptr,
     "b6e107bb8f41613c0c87ae87e6119024b3d75e119f7532ef1eefdd59c6f952c53e9eec"},
    {128, r_ck_sha1_impl_select, -1, "13b2", "e73aa7c539e8355bee082ec169991e8b674c95f4",
     "c9e462f38ee3efa201c8fdbb485dd928d477f91b", nullptr,
     "e762dd8db14ebd8c7a717cb958b3b7758188b2f010db910d72dba8273d7254162aa100c62a2d7d33"},
    {192, ri_digest_select_sha224, -1, "cba4", "6557d3ec5d6b58095bba62a4b8e4ed1bd5912a8eefe851c977b4861f",
     "8f05193bab0e582dbaa47d6c629049b162ccb4cb4de6c4d2ef404376", nullptr,
     "6f0578da061457fd18a4e7083a4469fe65990c2bad8915bf5fb91f3d419bf6d1c7e774414b3a15e615b339d82c4a00cc"
     "2334288ab264ed08ef21b6b4"},
    {256, ri_digest_select_sha256, -1, "52f2", "49a8ab529e69b901ab50f251bedd5bf79796ad292ef7fe49748d20cb73c02965",
     "d7b8f558d22a7d46654d46dc7e4552e06c0755214db8e92e66eac64876688419", nullptr,
     "4050abc2449e69f83ab8a36ed89b2e312271a3e14109848f5b2ea97e611405973e7e3bb85bacb74ff93b142890a1ceb3"
     "81e4ffd54b94e6806917c86d7468ca30c9ecd6a7adef2b1f9172d5b8b4bbffa8"},
};
// Rows cover both prediction resistance settings, with and without additional input, at each
// strength. Without prediction resistance the record's entropy plays no part in the answer: the
// 112 and 128 rows with pred_res 0 and no input both use SHA-1 and hold the same K, V and output
// although their entropy differs.
const Record kHmacGenerate[] = {
    {112, r_ck_sha1_impl_select, 0, "", "5f3f59aa14cc96390c35f3c07eaed0a608580e12",
     "2b0a2ba0555339deb350964f03969fd06b851e03", "29330feeae6171ec120df6b12a0b9888a6f437df",
     "80c2141af674e0730fb366b296f337636895fcc21851e255ad9aea4cf011bbef867037"},
    {112, r_ck_sha1_impl_select, 1, "", "9c5e95f77b94c4014a1bab4c07ec0709b5314771",
     "185d6f1cc079fdb057706c018ff86970b32b22db", "648e28a65c7a722c2100e489fc590c855d487b45",
     "7f5d15e254fec8c7cb1dabbdad245707896054705c1587bf301dc0e0df2c5f517a6007"},
    {112, r_ck_sha1_impl_select, 0, "4a", "3e5d6b994fb98f86e64ac8dca588bfbd490cb456",
     "55ebbc85d229e4d19651546b4926d443b88c30fa", "a89b0986120ffe6368dc865c370d7efd7e33bb0c",
     "abbd4dc53e63722a3fb4bcfccee6e1b0cc6c20bc0527e15bf1b3d6c843467c2919dd09"},
    {112, r_ck_sha1_impl_select, 1, "61", "cd71f8aacdf1ac13e875c1e06174da1c5637c6f7",
     "90b01a0eb9ddd6b216224cd7eea0dff54411f633", "737d2afccd20007afd63fecd116387b73a348691",
     "71748c6d194c38cecbd48b5fca3ff56753df10541ce9120d2245db2833921d16c161d6"},
    {128, r_ck_sha1_impl_select, 0, "", "5f3f59aa14cc96390c35f3c07eaed0a608580e12",
     "2b0a2ba0555339deb350964f03969fd06b851e03", "29330feeae6171ec120df6b12a0b9888a6f437df",
     "780a5e22a99801084d76b66566747f97715d8e817b8f32e8b36d13b55b924474f9af0bea5a82d045"},
    {128, r_ck_sha1_impl_select, 1, "", "6dccf8b6c8a1c10ddf6c928a1ea719be5a0655df",
     "65d19e3af22ad1d7c353c1e08e63734da9d32046", "0288aa6e2c669d2488f8fb1fc393d36e616bfc1a",
     "3192401270c740f45637b96715a917e7f66dcb85defa17ec5219eb9afef6811188da8205574c144d"},
    {128, r_ck_sha1_impl_select, 0, "4d", "f4ed575a83f639889be80579886d7bb40a2141ba",
     "bb45ec7b712ac33b18ff18ce4cb75bdeb91447bf", "7fc1e92f209ab23e58754a51414c6e1fc43cc3b7",
     "d556ebed993277b8d30ebb770df39f40e9dc6b2dc275b74ad8aac853f0d7921bd08fcaac2839230f"},
    {128, r_ck_sha1_impl_select, 1, "23", "327a696bb80c70eba6f070a6d474b6ac75c573e2",
     "a587bfceb89b6fb6ba751fe98da4e16eed726c77", "ada6328d4faf03aec59dd612bbd39be7b4f9e507",
     "33eae769a7fc8614aaecf15868e3c67fe5a358285e8bf782b3fdc9cd06aa282c3372a3e905a1836f"},
    {192, ri_digest_select_sha224, 0, "", "36cbd38236b00c8a1dd1d87ae64bec8d453f00a0154ecb868f335a90",
     "d3f67c8ab1544f662782494a0ac661bf623e2a40469921200f326f46",
     "edb27b51c1008f0520a92e9ff66f2c394281613e83a696425be8013a",
     "614b832cd7a5e275bec34b537f9ffdadb075a79811a035a275a5404faf1e558bb0aab865678b47f0076f16c8011093a1"
     "38373534a11b03a41c015638"},
    {192, ri_digest_select_sha224, 1, "", "85433fb3e160ea64ebdc3bf1dafc00cbc66621376bdda4b9d607e0bd",
     "003980a47908f1b1b69de9a8da1c9eccb1fc474e014a7b1391a59bd6",
     "c8482daba4fa9ea6240fc5da54ab7614b50ef61bb8f7d6097f0ea2f4",
     "092f6e89dfd03468d8731af2c2271c5640624c190da0a2a57ab08b8653ca050c7363647008584f0edee876e04e3ce9af"
     "a1b5d9d8e69c551f35d3704a"},
    {192, ri_digest_select_sha224, 0, "58", "f6951cbba0fcf56cc1637f3f8323c3750093eb94ee38a5dd5b5c4077",
     "9b1054987b6f92b67d99db520ac4ba47385bd3246c56616c68380971",
     "a52f29431e434b67ddb94d768dc96e81be8254c9d1ec955518616e34",
     "5e01859c0115b83ba260afd9980113889ad0375211de8785c8abff196d2b834a8d472af4b8aab2a9d0820095ab9646e7"
     "950471f6ebdad377f9193171"},
    {192, ri_digest_select_sha224, 1, "d8", "e49ecc55b5560962622217372e35ca088b6c2fcc1cfef1ba20841b1c",
     "08952d5bd91afd3e27e2288136be95da4fc29ab4281615f9689ff608",
     "5feb107c8ee3c8813a9aae1b83b4e13b8f6af49271cd7d5d13777ae1",
     "f853eb900227a2e943cf0f2c07cba9251583057740d8e802476f37661f7b582f6d39c33c3c03bc8f0d99b5dc8f67aa6e"
     "b06ba834896ba050bd5e513e"},
    {256, ri_digest_select_sha256, 0, "", "3bb26a4d4e3280db21c0e4c104165498de45987152e1d723b43929fc6cf07650",
     "dbd0016ba48a604581bd7c19fcf8e0e4ee1f9c978cf2235e60e9cbacfc3dd0a3",
     "80a09de3bfe30da90116e588ade2f812d49b55625be8b4abbff775fa5a5a74e9",
     "f47675406b72d06e6981e21be2d2bf15062ef6836d6af60f6a1ccc8da13fe4f6fb1c62a6c4b0f588b538774c32882456"
     "87ce612cbad4df84e9567d8da63617447be5b7c37c87aadaef76ea33e792bd58"},
    {256, ri_digest_select_sha256, 1, "", "05b32f722752e94419c1c4772f8001fe8edb2b6687ee2b70ea74af382df47bd5",
     "63540d21355e368e2e7fa06c322e97b2f55c14cf515c9c18c73f92f0af1ff688",
     "8a8c42b2e1b26098e099752e93c78dd191a97687ce029543d88d8d3a8558f81c",
     "a5e2cc074fdb3c99b9afb14552d25ea3182ba2bcdc2133410b946f29cdba9752a078c3aad7e0f016bd5f86850daf2781"
     "881371620ed28820dd9f85f5f1cd3b2e181035b18c1cfd8b3406f6fd9f921a03"},
    {256, ri_digest_select_sha256, 0, "84", "7ccd1a0de25f04144ed5c92b1508ff449babf0ddb2d661e37b00f1a0b95d56f5",
     "00686fdfca9971dd7e74f2a1f6171904d45ead20d993e26aa18cc3b548b1bf43",
     "d2f879187d77243dab1abbae1ccae21d9f5f378d830363a41fe36c843dc0b204",
     "31f6b0e8d04e47f20e189831ca32e9d3a75cf32dd877ee5cb8d13f4137e85a3d5326a15ba3bec2ea35d44efb9f7ccb68"
     "eb4a367573826da54f049de53a6bf85f51749e6baa2edb98fa6ef00c338de5d9"},
    {256, ri_digest_select_sha256, 1, "04", "a6b05907845f9f4a59f337147fe3d26518643b07c406e7f158243e7999f46556",
     "4b94ac425a91ad89ed47fd8bbcbedb8719d8abb2dc4323ac7b2849f43b87e71a",
     "69fc6bec9cfccea14889bfc3da74e93be6ffb27c4da3cf7e8ec58f3bb5e58ead",
     "7047636c6001dbf6bdeb2a82ffae19a139443cd7360d93ee19a98653ebbb3ba355859798c18392bc9203e3fac9fa5330"
     "84515812ed700bef83f6e2f473de193d35765aa58d1920af9861e7f024a9fc3a"},
};
// No digest is named because build() takes the cipher from the tested object. The Key is 16, 24 or
// 32 bytes for strength 128, 192 or 256 and V is 16 bytes; the entropy is as long as both
// together, 32, 40 or 48 bytes. A pred_res of -1 keeps a row out of the prediction resistance
// filter in run_group().
const Record kCtrInstantiate[] = {
    {128, nullptr, -1, "", "88f488e781bad670d4eaf2312a00b7ae", "d63f7925ace4a957270d601a152a3482", nullptr,
     "d01674297bc4e611e295ef668ee7f2f4d5b7a3ebcc520ac5d425a2a36498cafa"},
    {192, nullptr, -1, "", "4bdbea97f9aae1b851849b238ca3c88d60237d8026ef8f45", "ed5f5fe5e058bec58efff44692b08ec7",
     nullptr, "86e8581d3ed916f3f18a4ad09ef4ecb8f8c459fc211f7104f17921a664e848c5a4cb67a0f08560a0"},
    {256, nullptr, -1, "", "58872defbd594c2039a84b1c60338c2b0ba24f949af5c5c56b4cac1cff6e874d",
     "e872f8474934905b2776c92fbba54a51", nullptr,
     "0b88a7147a1c7a9990cbffeda4f8ffa0c5050fa9d795aeab6c0269cf459d1a559a12fb8d7e92ba2ff6d43ca1cea37fdf"},
    {128, nullptr, -1, "e8d5", "b3f4bcb2f06c8a6ef01e3ff5e397a807", "c72dd22ce1490d5e82b225942c2a6eba", nullptr,
     "03c3407c0a12ba0fc66122a24770ed5dc4a508e281ffaecc719ae72d5d9890c2"},
    {192, nullptr, -1, "550c", "fb9edadb547079c9f44b7342f65df37056eba08cf4ce8673", "d4d21e404ed27b46ee449b5ceebe0ff5",
     nullptr, "63a1685193038e825445a2b1e40ad745ce0c84f0f33e7832c8f46003ca628d46c47008ba8c8be192"},
    {256, nullptr, -1, "0a5d", "a27aaa5fee58bb77ae230a4f9008a96ec2c62f387f0f6953cbb0aed7813f488e",
     "9f410d9412fc6d212930317c2daa0717", nullptr,
     "fb2820a4291d8dce0740bebe54c3dae50c616f05326f023dccfe6b043bccd596ed210e5e255a4755f892c4f258ac3299"},
};
// Key and V here are the state after the generate call, not before it; run_generate() writes the
// starting state itself. The output is one 16-byte cipher block at all three strengths.
const Record kCtrGenerate[] = {
    {128, nullptr, 0, "", "6c25c160d743b2b61e1e478a130dec69", "9262bef86b855df3414911d72413573c",
     "285bf1072abbe88d4347faa6502e6938", "90bc0253d1a74916764d88762d8bcb6165d08e44df595c29e3d9930d4e4e6ee3"},
    {128, nullptr, 1, "", "51d624df70ddc4d57cfa147484a7a002", "5007434017f74c6ac6df81257843f6a9",
     "565c5c71d3de11d736f1d8486a6c7535", "256f7dee93297a49f69e8c91f2122f2de2467a63aabbcbb08aa03a31ed02d272"},
    {128, nullptr, 0, "36", "43d234c7f48afa1f6371a6468931e55d", "b5accda8c13750148d4d9a26c7034fce",
     "805f1d1e95b49621943521b6190cfd9b", "9dec13c195873cc4f99e4216d02c3fd9a75c9a22f279203e4ac7e712c217349b"},
    {128, nullptr, 1, "e1", "8f1d084937f8ecf0ad5496a9928f70a5", "7d900f652bdf558f9f6d96ca0324791a",
     "bac2b48ae5b933f15f764297d79ebc13", "6f6bfd42649a813173ceb9b9f8f02b13e082f2b8b0a1a1d4992c5fb090734107"},
    {192, nullptr, 0, "", "59951fd75b1999cf4ca79b4ad88c13e6f40c87d057c40953", "911d1f3d945463e378c49c3f679cf699",
     "891d958e813040a4d5b6b7c6d9812c94",
     "c99734b135b8aca7a5e3e62fdb49fa1800e1cd3c3ae21aa34042174d1f026edcd1a5f37238501e7f"},
    {192, nullptr, 1, "", "99192ecfcc27e67db0020bee9b847c249ad5836a99558e89", "16275c5d3cf324c026127f4ab4536210",
     "0a2ddbf33288235395bdcfb5929cf0e3",
     "72ac077c83dbe7ce35aa2620feaf70d183c90b14241cea82f4cb319658c91556fd81b5d8595c9aa9"},
    {192, nullptr, 0, "be", "f7a0e72b985837612daaf158bfabb5e0d10f27a0f2c3b397", "8311d31402ff1d579b98c8b3f92ee90c",
     "5537b40579727dfd1d7cb77b9d1c03b9",
     "f3f54da96ece58d9391f09621f46952de6249ec9d663ad569bc9cdde64beb66e35ae9391d6b29d32"},
    {192, nullptr, 1, "86", "3ff6fcdc66cff578d422f9201ef1f75a6fc09ad30f3b6550", "7a329b210f2a78e8b120da3939c5a5eb",
     "3c30b52b0bb30382d4849514658117cb",
     "a35edc91ba184917b3a7966a8830f6adc4987a6e5a76578629004f697faf43cd7b3f00342a4260c7"},
    {256, nullptr, 0, "", "e5561ef39f1b27db27c131fbab4c7d5da15024b1209ebe929230d7902918c108",
     "476bc70dc1249075c87d14e09ecd1a82", "ee8a0d7c00b8c3c10ae55ef452cbb7cd",
     "1d2518b8050820586a2b21f00435e49f89dc0f14718ad4452ecca20124732b15bb57f503b201330efd89b2d4aa6b52ba"},
    {256, nullptr, 1, "", "290291c4a1393bf78fa79ba7cbee14284c1508dd3a3ae7e371c2269e965d3f00",
     "29245ae19fef7a103dc431b3ee8de14f", "abd45d5546898037f4816440de7b6f08",
     "19787895b919802693a21a99d940fc31aa7812c7b25b48a920a64ef8f440ea41b303d06283ca1a4269d11cc16a890815"},
    {256, nullptr, 0, "c6", "42ad46ae7fdbed15f1a00e669a3bce315944310e9555cf85bdac7cccc6cdfae7",
     "bc445ef28e05652d2310d48b2e9813b9", "41ac4ee4bf4cd4eb7f38b302a3e1df9e",
     "08f5df5878fed9893f37ad553a25e12206e8dcecda507de02b364512996294b1fd5be8b97263918ea6dcadacb44c6626"},
    {256, nullptr, 1, "ca", "6551481b0bfe90098922eae46cd326b5c36fc18e7eeb18b25be6d9db20ec7e1f",
     "3f5b963e14ca14c2e041a9a3e43d8fba", "327e5ecd58d679ddef504861a1e1035d",
     "49a03e78ecc9631d3f55cd29dc4986bb2f92d9817d1ef633128f45b14e371701030d576c75331c3b7062a51567e387cd"},
};

// Capacity of a decoded string and of the output buffer in run_generate(). The longest table
// entry, the entropy of the 256-bit HMAC rows, is 160 digits and fills it exactly; raise this
// before adding a longer one, since Hex stops at the limit without reporting it.
constexpr unsigned int kMaxBytes = 80;
// Largest personalisation, in bytes, that run_instantiate() accepts from a record; the table
// entries are 0 or 2 bytes long.
constexpr unsigned int kHmacMaxInput = 64, kCtrMaxInput = 48;
// One above the highest strength in the tables, 256, and one above the 128 that the SHA-1 rows
// reach.
constexpr int kTooStrong = 257, kSha1TooStrong = 129;
// The lowest strength in the tables of each generator, so a valid setting for the limit tests.
constexpr int kHmacLimitStrength = 112, kCtrLimitStrength = 128;
// SP 800-90A allows at most 2^19 bits, or 65536 bytes, in one request, so 65537 is the smallest
// length over the limit. The other value is an ordinary length, which leaves the missing entropy
// as the reason for the refusal.
constexpr unsigned int kTooLong = 65537, kLimitRequest = 20;
// Two-word counter value at which a generator has to reseed before it may produce output;
// generate_limits() uses it to force a need for entropy without prediction resistance.
constexpr int32_t kCounterAtLimit[2] = {0, 0x10000};
// Information ids of the One-Time-Pad family, used by build() when it prepares the pad.
constexpr int kOtpPadOn = 4, kOtpForget = 5;

// A hex string decoded into a fixed buffer that is wiped on destruction. Copying is deleted so
// that no second copy of key or entropy bytes comes into being. Bytes of b from n onwards are not
// initialised, so readers must stay within n.
struct Hex {
    unsigned char b[kMaxBytes];
    unsigned int n = 0;
    // A null pointer or an empty string gives n = 0. Digits are taken in pairs, so an odd last
    // digit is dropped, and characters are not checked for being hex.
    explicit Hex(const char *h)
    {
        // Setting bit 0x20 folds upper case to lower case, so 'E' and 'e' both give 14. The pair
        // "4e" becomes 4 << 4 | 14 = 0x4e.
        auto nib = [](char ch) { return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10; };
        for (; h && h[0] && h[1] && n < kMaxBytes; h += 2)
            b[n++] = static_cast<unsigned char>(nib(h[0]) << 4 | nib(h[1]));
    }
    ~Hex()
    {
        r_mem_cleanse(b, sizeof b);
    }
    Hex(const Hex &) = delete;
    Hex &operator=(const Hex &) = delete;
    // The length has to agree as well as the bytes, so an answer that is a mere prefix of the
    // state does not match. An item without data never matches, not even an empty string.
    bool equals(const R_ITEM &it) const
    {
        return it.data && it.len == n && std::memcmp(it.data, b, n) == 0;
    }
};

// Owns the two objects of one test, so that each early return releases them. pad stays null when
// build() gets no record.
struct Objs {
    R_CK_RANDOM *pad = nullptr;
    R_CK_RANDOM *gen = nullptr;
    ~Objs()
    {
        // The generator goes first because it was given the pad as its entropy input; the pad must
        // not disappear while the generator still exists.
        r_ck_random_free(gen);
        r_ck_random_free(pad);
    }
};

// ORs the bytes together, so a single set bit anywhere leaves acc nonzero: 00 04 00 gives 4. An
// empty item that has a data pointer counts as zero.
bool all_zero(const R_ITEM &it)
{
    unsigned char acc = 0;
    for (unsigned int i = 0; i < it.len; ++i)
        acc |= it.data[i];
    return it.data && acc == 0;
}

/* A fresh generator of the tested object's method with its digest (HMAC)
 * or the tested object's cipher (CTR); with a record, its entropy is put in
 * a pad that becomes the entropy input and its strength is set. */
int build(R_CK_RANDOM *tested, bool hmac, const Record *rec, bool ct_off, Objs &o)
{
    // Method and memory object come from the tested object, but its own state is not used, so a
    // test does not disturb a generator that is already instantiated. Whatever is created here
    // belongs to o, also when a later step fails.
    int st = r_ck_random_new(&o.gen, tested->method, tested->mem);
    // Only run_generate() asks for this, and it is done before the generator is configured any
    // further.
    if (st == 0 && ct_off)
        st = r_ck_random_set_info(o.gen, R_CK_RND_T_CT, 0, nullptr);
    // Without a record the generator is deliberately left with no entropy input; both limit tests
    // depend on that.
    if (st == 0 && rec) {
        const Hex ent(rec->entropy);
        st = r_ck_random_new(&o.pad, ri_otp_random_method(), tested->mem);
        // The pad is switched to its mode before the seed call hands over the record's bytes. The
        // generator draws them later, during instantiation or a reseed, when ent has already been
        // wiped at the end of this block.
        if (st == 0)
            st = r_ck_random_set_info(o.pad, R_CK_RND_FAM_OTP, kOtpPadOn, nullptr);
        if (st == 0)
            st = r_ck_random_set_info(o.pad, R_CK_RND_FAM_OTP, kOtpForget, nullptr);
        if (st == 0)
            st = r_ck_random_seed(o.pad, ent.b, ent.n);
        if (st == 0)
            st = r_ck_random_set_info(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_ENTROPY, o.pad);
    }
    if (st == 0 && hmac) {
        // Without a record SHA-1 is the digest, which is what makes a strength of 129 invalid in
        // instantiate_limits().
        const R_CK_DIGEST_IMPL *d = rec ? rec->digest() : r_ck_sha1_impl_select();
        // The HMAC implementation is set before the digest it is to work with. The casts are there
        // because the information call takes a non-const pointer.
        st = r_ck_random_set_info(o.gen, R_CK_RND_FAM_HMAC, 0, const_cast<R_CK_DIGEST_IMPL *>(ri_impl_hmac()));
        if (st == 0)
            st = r_ck_random_set_info(o.gen, R_CK_RND_FAM_HMAC, R_CK_RND_I_METHOD, const_cast<R_CK_DIGEST_IMPL *>(d));
    } else if (st == 0) {
        // The cipher is read from the tested object, so the known answers exercise the very cipher
        // implementation that object uses. A tested object that cannot supply one fails the test
        // here.
        const void *cipher = nullptr;
        st = r_ck_random_get_info(tested, R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, &cipher);
        if (st == 0)
            st = r_ck_random_set_info(o.gen, R_CK_RND_FAM_CTR, R_CK_RND_I_CIPHER, const_cast<void *>(cipher));
    }
    // This comes after the digest or cipher has been set, because the permitted strength depends
    // on it: 129 is refused with SHA-1, while 192 and 256 are used with the larger digests.
    if (st == 0 && rec)
        st = r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, rec->strength);
    return st;
}

// Sets the additional input, or the personalisation when called ahead of instantiation; both go
// through the same information id. An empty string is passed as a null item, meaning no input,
// rather than as an item of length 0.
int set_input(R_CK_RANDOM *gen, const char *hex)
{
    const Hex in(hex);
    R_ITEM it = {in.n, const_cast<unsigned char *>(in.b)};
    return r_ck_random_set_info(gen, R_CK_RND_FAM_ANY, R_CK_RND_I_ADDIN, in.n ? &it : nullptr);
}

/* Addresses of K (Key) and V inside the generator. */
int state_of(R_CK_RANDOM *gen, int family, R_ITEM *key, R_ITEM *v)
{
    // The items describe the generator's live buffers, not copies. Callers fetch them once and
    // then see later changes through them, and run_generate() also writes the starting state this
    // way. They must not be used after the generator has been freed.
    int st = r_ck_random_ctrl(gen, R_CK_RND_FAM_ANY, R_CK_RND_I_KEY, key);
    if (st == 0)
        st = r_ck_random_ctrl(gen, family, R_CK_RND_I_V, v);
    return st;
}

// Checks the state after instantiation against the record, then checks that uninstantiating wipes
// it. The addresses are fetched beforehand and stay in use through both steps, so they have to
// remain valid across them.
int run_instantiate(R_CK_RANDOM *tested, bool hmac, const Record &rec)
{
    Objs o;
    R_ITEM key = {0, nullptr}, v = {0, nullptr};
    int st = build(tested, hmac, &rec, false, o);
    if (st == 0)
        st = state_of(o.gen, hmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR, &key, &v);
    // The personalisation must be in place before the instantiate call, which mixes it into the
    // first state.
    if (st == 0)
        st = set_input(o.gen, rec.input);
    if (st == 0)
        st = r_ck_random_ctrl(o.gen, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr);
    if (st)
        return st;
    // Compared before uninstantiation, which is expected to clear these same buffers. The
    // temporary Hex objects are wiped at the end of the condition.
    if (!Hex(rec.key).equals(key) || !Hex(rec.v).equals(v))
        return R_CK_RND_E_FAILED;
    // Starts at 0 so that a call which returns success without reporting anything is still caught:
    // done has to come back as 1.
    int32_t done = 0;
    st = r_ck_random_ctrl(o.gen, R_CK_RND_CTRL_UNINSTANTIATE, 0, &done);
    // Two digits make a byte, so "4e0e" counts as 2. The input of a record must be a string, if
    // need be an empty one, because strlen cannot take null.
    const unsigned int input_len = static_cast<unsigned int>(std::strlen(rec.input) / 2);
    if (st == 0 && (done != 1 || input_len > (hmac ? kHmacMaxInput : kCtrMaxInput) || !all_zero(key) || !all_zero(v)))
        st = R_CK_RND_E_FAILED;
    return st;
}

/* Strengths out of range are refused and instantiation without an entropy
 * input fails. */
int instantiate_limits(R_CK_RANDOM *tested, bool hmac)
{
    // With no record passed to build(), the generator has no entropy input and no strength of its
    // own yet.
    Objs o;
    int st = build(tested, hmac, nullptr, false, o);
    if (st)
        return st;
    const auto set_max = [&o](int s) {
        return r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, s);
    };
    // The order matters. The refusals are tried first, then a valid strength is set, so that the
    // final instantiate call has nothing left to fail on but the missing entropy. The 129 check is
    // limited to HMAC, where build() has chosen SHA-1.
    if (set_max(kTooStrong) == 0 || (hmac && set_max(kSha1TooStrong) == 0) ||
        set_max(hmac ? kHmacLimitStrength : kCtrLimitStrength) != 0 ||
        r_ck_random_ctrl(o.gen, R_CK_RND_CTRL_INSTANTIATE, 0, nullptr) == 0)
        return R_CK_RND_E_FAILED;
    return 0;
}

// Bypasses instantiation: it writes a fixed state into the generator, marks it instantiated, makes
// one request and compares the output as well as the state left behind. Comparing K (Key) and V
// also catches a faulty update step that the first output block would not show.
int run_generate(R_CK_RANDOM *tested, bool hmac, const Record &rec)
{
    Objs o;
    R_ITEM key = {0, nullptr}, v = {0, nullptr};
    int st = build(tested, hmac, &rec, true, o);
    if (st == 0)
        st = state_of(o.gen, hmac ? R_CK_RND_FAM_HMAC : R_CK_RND_FAM_CTR, &key, &v);
    if (st)
        return st;
    /* The known state; the generator must not instantiate over it. */
    std::memset(key.data, 0, key.len);
    // Fills all bytes of V with 0x01, not just the last one; the answers were computed from that
    // pattern.
    std::memset(v.data, 1, v.len);
    st = r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_INSTANTIATED, 1);
    if (st == 0)
        st = set_input(o.gen, rec.input);
    // With 1 the generator reseeds before it produces output, drawing the record's entropy from
    // the pad; with 0 the pad is left alone.
    if (st == 0)
        st = r_ck_random_set_info(o.gen, R_CK_RND_T_PRED_RES, rec.pred_res, nullptr);
    // The expected output also fixes the request length, for example 20 bytes for SHA-1 or 16 for
    // CTR. Hex holds no more than kMaxBytes, so got is always large enough.
    const Hex want(rec.out);
    unsigned char got[kMaxBytes];
    unsigned int len = 0;
    if (st == 0)
        st = r_ck_random_generate(o.gen, got, &len, want.n);
    // len is compared along with the bytes, so a short output fails even if its beginning is
    // right.
    if (st == 0 && (!want.equals({len, got}) || !Hex(rec.key).equals(key) || !Hex(rec.v).equals(v)))
        st = R_CK_RND_E_FAILED;
    // Reached after success and failure alike, so the output is wiped in both cases.
    r_mem_cleanse(got, sizeof got);
    return st;
}

/* An impossible strength, an oversized request, and requests that need
 * entropy while no entropy input is attached must all fail. */
int generate_limits(R_CK_RANDOM *tested, bool hmac)
{
    // The generator is built without an entropy input and stays that way, since the last two
    // requests below have to fail for want of it.
    Objs o;
    int st = build(tested, hmac, nullptr, false, o);
    if (st)
        return st;
    // This is the strength asked of a request, a setting apart from the maximum strength that
    // instantiate_limits() tries.
    if (r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_STRENGTH, kTooStrong) == 0)
        return R_CK_RND_E_FAILED;
    /* From a known state, so that each request fails for its own reason. */
    r_ck_random_set_int(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_INSTANTIATED, 1);
    unsigned char buf[kLimitRequest];
    unsigned int len = 0;
    /* Both generators refuse the length before they write anything. */
    if (r_ck_random_generate(o.gen, buf, &len, kTooLong) == 0)
        return R_CK_RND_E_FAILED;
    // Prediction resistance demands fresh entropy for the request, so even an ordinary 20-byte
    // request cannot be served.
    r_ck_random_set_info(o.gen, R_CK_RND_T_PRED_RES, 1, nullptr);
    if (r_ck_random_generate(o.gen, buf, &len, kLimitRequest) == 0)
        return R_CK_RND_E_FAILED;
    // Switched off again so that the next request can fail only because of the counter, not for
    // the reason just tested.
    r_ck_random_set_info(o.gen, R_CK_RND_T_PRED_RES, 0, nullptr);
    // A modifiable copy, because the information call takes a non-const pointer and the constant
    // is const.
    int32_t counter[2] = {kCounterAtLimit[0], kCounterAtLimit[1]};
    r_ck_random_set_info(o.gen, R_CK_RND_FAM_ANY, R_CK_RND_I_COUNTER, counter);
    st = r_ck_random_generate(o.gen, buf, &len, kLimitRequest) == 0 ? R_CK_RND_E_FAILED : 0;
    r_mem_cleanse(buf, sizeof buf);
    return st;
}

// Runs one test function over a table and stops at the first failure, whose status it returns. N
// is deduced from the array, so a table can grow without a count being kept elsewhere.
template <size_t N>
int run_group(R_CK_RANDOM *obj, bool hmac, const Record (&recs)[N], int flags, int32_t strength,
              int (*run)(R_CK_RANDOM *, bool, const Record &))
{
    // Reduced to 0 or 1 to be comparable with the pred_res field of a record.
    const int pred_res = obj->flags & R_CK_RND_F_PRED_RES ? 1 : 0;
    for (const Record &r : recs) {
        // Narrows the run to the tested object's strength. For the HMAC generate table and
        // strength 112 that leaves 4 of 16 records, and 2 if the prediction resistance filter
        // applies too.
        if ((flags & R_CK_DRBG_ST_OWN_STRENGTH) && r.strength != strength)
            continue;
        // Records with pred_res -1, those of the instantiate tables, pass this filter whatever the
        // object's setting.
        if ((flags & R_CK_DRBG_ST_OWN_PRED_RES) && r.pred_res >= 0 && r.pred_res != pred_res)
            continue;
        const int st = run(obj, hmac, r);
        if (st)
            return st;
    }
    return 0;
}

// Common body of both self-tests; the caller's hmac argument has to agree with the tables it
// passes, because it selects how build() configures the generator and how the records are read.
template <size_t NI, size_t NG>
int self_test(R_CK_RANDOM *obj, int flags, bool hmac, const Record (&inst)[NI], const Record (&gen)[NG])
{
    // Returns before the error flag is touched, as there is no object to mark.
    if (!obj)
        return R_CK_RND_E_NULL;
    // Stays 0 unless the strength filter is requested; run_group() does not look at it otherwise.
    int32_t strength = 0;
    int st = 0;
    if (flags & R_CK_DRBG_ST_OWN_STRENGTH)
        st = r_ck_random_get_info(obj, R_CK_RND_FAM_ANY, R_CK_RND_I_MAX_STRENGTH, &strength);
    // The known answers come before the limit tests, and the instantiate part before the generate
    // part. Any failure skips everything after it, so the status returned is that of the first
    // test that failed.
    if (st == 0 && !(flags & R_CK_DRBG_ST_NO_INSTANTIATE)) {
        st = run_group(obj, hmac, inst, flags, strength, run_instantiate);
        if (st == 0)
            st = instantiate_limits(obj, hmac);
    }
    if (st == 0 && !(flags & R_CK_DRBG_ST_NO_GENERATE)) {
        st = run_group(obj, hmac, gen, flags, strength, run_generate);
        if (st == 0)
            st = generate_limits(obj, hmac);
    }
    // Covers a failure to read the strength as well as a failed test. A passing run does not clear
    // an error flag that was set earlier.
    if (st)
        obj->flags |= R_CK_RND_F_ERROR;
    return st;
}

}  // namespace

extern "C" {
// The tested object supplies the method and the flags, but not the digest: each record brings its
// own, so one call without filters covers SHA-1, SHA-224 and SHA-256.
int ri_hmac_drbg_self_test(R_CK_RANDOM *obj, int flags)
{
    return self_test(obj, flags, true, kHmacInstantiate, kHmacGenerate);
}
int ri_ctr_drbg_self_test(R_CK_RANDOM *obj, int flags)
{
    return self_test(obj, flags, false, kCtrInstantiate, kCtrGenerate);
}
// Gives access to the tables the self-tests run on. Any nonzero argument counts as true: hmac 1
// with generate 0 selects the HMAC instantiate table and a count of 8. The result points to
// constant static data and must not be freed.
const R_CK_DRBG_RECORD *ri_drbg_self_test_records(int hmac, int generate, unsigned int *count)
{
    const Record *t =
        hmac ? (generate ? kHmacGenerate : kHmacInstantiate) : (generate ? kCtrGenerate : kCtrInstantiate);
    // count may be null when the caller does not need it. The selection has to mirror the one
    // above, or the count would belong to another table.
    if (count)
        *count = static_cast<unsigned int>(hmac ? (generate ? std::size(kHmacGenerate) : std::size(kHmacInstantiate))
                                                : (generate ? std::size(kCtrGenerate) : std::size(kCtrInstantiate)));
    return t;
}
}
