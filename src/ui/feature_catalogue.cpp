/*
 * Supplies the feature panel's fixed list of game features. makeCatalogue writes out every entry
 * as a title, a description, a site-relative wiki link and a state, and builtInFeatures builds
 * that list once and hands the same read-only shared vector to every caller. The entries in the
 * "live" state come first and the "soon" ones follow, and the list keeps that order. A link either
 * names a page of its own or an anchor on the common features page built from kCommon.
 */
#include "ui/feature_catalogue.h"

namespace tarvo2 {

namespace {

// Most features are sections of one common page; the big systems have pages of their own.
constexpr const char* kCommon = "/wiki/ozellikler#";

// Each brace group fills FeatureEntry's four fields in their declared order, which is title,
// description, link and state, so a new entry needs all four in that order. The panel's rowText
// gives the "YAKINDA" badge and the dimmer title only for the exact state "soon"; any other state,
// "live" included, is drawn as an available feature.
std::vector<FeatureEntry> makeCatalogue()
{
    // kCommon is a plain character pointer; copying it into a std::string is what lets each entry
    // write common + "anchor", since adding two literals does not compile. For example, common +
    // "arena" yields "/wiki/ozellikler#arena". The panel puts the site base in front of every
    // link, so each link must start with "/".
    const std::string common = kCommon;
    // Being in the unnamed namespace, this is reachable only from this file, where
    // builtInFeatures' static initialiser is its one caller, so the list is built once per
    // process.
    return {
        // Available now.
        { "Kızıl Kule Zindanı",
            "Yedi katlı kulenin her katında daha güçlü muhafızlar ve daha değerli ganimetler var.",
            "/wiki/zindanlar", "live" },
        { "Sessiz Mahzenler", "Üç kişilik gruplar için tuzaklarla dolu, kısa ama zorlu bir zindan.",
            common + "sessiz-mahzenler", "live" },
        { "Lonca Savaşları", "Loncanı topla, rakip kalelere saldır ve hafta sonunda bölgenin hâkimi ol.",
            "/wiki/loncalar", "live" },
        { "Evcil Hayvan Sistemi",
            "Yumurtadan çıkan yol arkadaşını besle, eğit ve savaşta sana destek olmasını sağla.",
            "/wiki/evcilhayvanlar", "live" },
        { "Zanaat Tezgâhı", "Topladığın cevherleri ve bitkileri silaha, zırha ya da iksire dönüştür.",
            "/wiki/zanaat", "live" },
        { "Açık Artırma Penceresi",
            "Eşyalarını açık artırmaya çıkar, teklifleri anında izle ve süre dolmadan en iyisini seç.",
            common + "acik-artirma", "live" },
        { "Balıkçılık Mini Oyunu",
            "Oltayı tam zamanında çek, nadir balıkları yakala ve haftalık balıkçı sıralamasına gir.",
            common + "balikcilik", "live" },
        { "Kum Denizi Çölü", "Kavurucu kum tepelerinde kayıp bir kervanın izini sür, gizli vahaları keşfet.",
            common + "kum-denizi", "live" },
        { "Dünya Patronu: Kemikçene",
            "Her akşam uyanan dev yaratığa karşı yüzlerce oyuncuyla omuz omuza savaş.", common + "kemikcene",
            "live" },
        { "Binek Sistemi", "Atından dağ keçisine kadar onlarca bineği evcilleştir, haritalarda hızla dolaş.",
            common + "binekler", "live" },
        { "Karakter Penceresi", "Niteliklerini, ekipmanını ve kazandığın unvanları tek bir pencereden yönet.",
            common + "karakter-penceresi", "live" },
        { "Görev Günlüğü", "Etkin görevlerini takip et, hedefleri haritada işaretle ve hiçbir ödülü kaçırma.",
            "/wiki/gorevler", "live" },
        { "Arena Düelloları",
            "Birebir ya da üçe üç maçlarda gücünü kanıtla, sezon sonunda özel ödüller kazan.",
            common + "arena", "live" },
        { "Sis Ormanı", "Yeni haritada ağaçların arasında kaybolan köylüleri bul ve ormanın sırrını çöz.",
            common + "sis-ormani", "live" },
        { "Eşya Güçlendirme", "Silahını +9'a kadar güçlendir; koruma taşı başarısız denemede eşyanı korur.",
            common + "guclendirme", "live" },
        { "Pazar Tezgâhı", "Kendi dükkânını kur, oyunda olmadığın saatlerde bile eşyalarını sat.",
            common + "pazar-tezgahi", "live" },
        { "Günlük Ödüller", "Her gün oyuna gir; yedinci günün sonunda seni nadir bir sandık bekliyor.",
            common + "gunluk-oduller", "live" },
        { "Grup Bulucu", "Zindan için eksik oyuncuları saniyeler içinde bul, rolüne uygun bir gruba katıl.",
            common + "grup-bulucu", "live" },
        { "Donmuş Geçit Zindanı",
            "Buzul dağların altındaki geçitte kar devlerini yen, Ayaz Kraliçesi'nin tacını al.",
            common + "donmus-gecit", "live" },
        { "Başarımlar", "Yüzlerce başarımı tamamla; her birinden unvan, kostüm ve başarım puanı kazan.",
            "/wiki/basarimlar", "live" },
        { "Ticaret Penceresi",
            "Oyuncularla güvenle takas yap; iki taraf da onaylamadan hiçbir eşya el değiştirmez.",
            common + "ticaret", "live" },
        { "Kostüm Dolabı", "Görünüşünü ekipmanından bağımsız olarak değiştir, kostümlerini dolabında sakla.",
            common + "kostum-dolabi", "live" },

        // Announced.
        { "Deniz Savaşları", "Kendi gemini donat ve korsan filolarına karşı açık denizlerde savaş.",
            common + "deniz-savaslari", "soon" },
        { "Ejderha Yuvası", "Kızıl ejderhanın yuvasına on kişilik baskın; yalnızca en güçlü loncalar için.",
            common + "ejderha-yuvasi", "soon" },
        { "Çiftlik Sistemi", "Tarlanı ek, hayvanlarını yetiştir ve ürünlerini zanaat ustalarına sat.",
            common + "ciftlik", "soon" },
        { "Kayıp Şehir Harabeleri", "Kumların altına gömülmüş antik şehirde yeni bir macera seni bekliyor.",
            common + "kayip-sehir", "soon" },
        { "Yemek Pişirme", "Avladığın ve topladığın malzemelerle sana güç veren yemekler pişir.",
            common + "yemek", "soon" },
        { "Lonca Kalesi İnşası",
            "Loncanızın kalesini taş taş inşa edin, surlarını ve kulelerini birlikte güçlendirin.",
            common + "lonca-kalesi", "soon" },
        { "Hazine Avı Mini Oyunu", "Eski haritalardaki ipuçlarını çöz, gömülü sandıkları herkesten önce bul.",
            common + "hazine-avi", "soon" },
        { "Sonsuz Kule", "Kat kat yüksel ve her sezon sıfırlanan sıralamada adını zirveye yazdır.",
            common + "sonsuz-kule", "soon" },
        { "Yoldaş Sistemi", "Bir yoldaşla bağ kur; birlikte savaştıkça ortak yetenekleriniz açılsın.",
            common + "yoldas", "soon" },
        { "Gökyüzü Adaları", "Kanatlı bineklerle uçan adaları gez, bulutların üstündeki tapınakları keşfet.",
            "/wiki/adalar", "soon" },
    };
}

} // namespace

FeatureList builtInFeatures()
{
    // A function-local static is initialised on the first call only, and C++ runs that
    // initialisation once even when two threads make the first call together. Every later call
    // hands back a copy of the same pointer, so all callers see one vector, and because its
    // element type is const no caller can change an entry through it.
    static const FeatureList features = std::make_shared<const std::vector<FeatureEntry>>(makeCatalogue());
    // Returning the pointer by value adds an owner; the static keeps its own reference until the
    // program ends, so a FeatureList held by a panel stays valid for as long as that panel keeps
    // it.
    return features;
}

} // namespace tarvo2
