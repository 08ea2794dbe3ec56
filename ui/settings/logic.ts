// The settings page's rules that do not need a screen: the filter and its
// marking, the password checks, the translation suggestions and the values
// the blocks show.
import type { SkipsCategory } from "../core/preferences";

export const BLOCK_TITLES = [
  "Версия приложения",
  "Информация о подключении",
  "Смена пароля",
  "Отображение активности в Discord",
  "Использовать альтернативное подключение",
  "Пропуск моментов (опенинги/эндинги)",
  "Самостоятельная перемотка опенинга",
  "Избранная озвучка",
  "Уведомления о новых сериях",
] as const;

/** Whether the block titled `title` is shown for `filter`. */
export function blockShown(title: string, filter: string): boolean {
  return filter === "" || title.toLowerCase().includes(filter);
}

export interface MarkedPiece {
  text: string;
  marked: boolean;
}

/**
 * `text` cut into pieces, each occurrence of `filter` (compared without
 * regard to case, as plain text) marked. Nothing is marked for an empty or
 * blank filter.
 */
export function highlightMatch(text: string, filter: string): MarkedPiece[] {
  if (filter.trim() === "") return [{ text, marked: false }];
  const haystack = text.toLowerCase();
  const needle = filter.toLowerCase();
  const pieces: MarkedPiece[] = [];
  let from = 0;
  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + needle.length)) {
    if (at > from) pieces.push({ text: text.slice(from, at), marked: false });
    pieces.push({ text: text.slice(at, at + needle.length), marked: true });
    from = at + needle.length;
  }
  if (from < text.length || pieces.length === 0) pieces.push({ text: text.slice(from), marked: false });
  return pieces;
}

export const PASSWORD_MISMATCH = "Введенные пароли не совпадают!";
export const PASSWORD_WEAK = "Пароль слишком ненадежный!";
export const PASSWORD_SPACES = "Пароль содержит пробелы!";
export const PASSWORD_CHANGED = "Пароль успешно изменен!";
export const PASSWORD_FAILED = "Ошибка смены пароля.";

/** The first local check the two entries fail, in order; undefined when they pass. */
export function passwordProblem(first: string, second: string): string | undefined {
  if (first !== second) return PASSWORD_MISMATCH;
  if (first.length < 8) return PASSWORD_WEAK;
  if (first.includes(" ")) return PASSWORD_SPACES;
  return undefined;
}

export const FAVOURITE_TRANSLATIONS: readonly string[] = [
  "AniDUB", "SHIZA Project", "Субтитры", "AniStar", "AnimeVost", "Crunchyroll.Subtitles", "Persona99", "Animedia",
  "AniFilm", "Amazing Dubbing", "Люб. Одноголосый", "Dream Cast", "Studio Band", "Onibaku", "AniMaunt", "AniBaza",
  "FumoDub", "Freedub Studio", "КОМНАТА ДИДИ", "Fronda Studio", "KANSAI Studio", "Animy", "MiraiDUB", "AniRise",
  "Crunchyroll", "ХЗ Лол", "AniPLague", "ПВА ШОУ", "Anything Group", "FSG YakuSub Studio.Subtitles", "OnWave",
  "Люб. Двухголосый", "Дублированный", "LE-Production", "Silver AniAge", "TVShows", "AniDub Online",
  "AniStar Многоголосый", "Люб. Многоголосый", "Kazoku Project", "MC Entertainment", "youmiteru", "Wakanim.Subtitles",
  "DubClub", "SovetRomantica.Subtitles", "Ушастая озвучка", "LightFamily", "AniFame", "MedusaSub.Subtitles",
  "HaronMedia", "AniJoy", "Kazoku Project.Subtitles", "Манипулятор.Subtitles", "animereactor", "AniLane", "СВ-Дубль",
  "Cactus Team", "РуАниме / DEEP", "Youkai Studio", "ТО Дубляжная", "Jisedai", "Reanimedia", "OpenDub",
  "Проф. Многоголосый", "Light Family.Subtitles", "Amber", "Netflix.Subtitles", "Shikoku Studio", "Animegroup",
  "Ушастая озвучка.Subtitles", "AniLibria.Subtitles", "Indie Dub", "AniRise.Subtitles", "DOBROVOICE",
  "TAKEOVER Project", "Кладбище топовых релизов", "AniBreeze", "HDrezka Studio", "РуАниме / DEEP.Subtitles",
  "J&N Union", "Творческая студия МИР", "Оканэ", "2x2", "FSG Sanae.Subtitles", "3df voice", "AniBoom", "KoeKak",
  "LampStudio", "VoiceLand", "VF-Studio", "AniCosmic", "Aniraccoon", "Студия LKM", "AniLot",
];

/** Up to three names of the list that hold `text` regardless of case, in list order. */
export function translationSuggestions(text: string): string[] {
  if (text === "") return [];
  const wanted = text.toLowerCase();
  return FAVOURITE_TRANSLATIONS.filter((name) => name.toLowerCase().includes(wanted)).slice(0, 3);
}

export const SKIPS_CATEGORY_LABELS: Record<SkipsCategory, string> = {
  none: "Никакие",
  verified: "Проверенные",
  all: "Все",
};

/** Said under a block whose value the local store refused; the block shows the value in force. */
export const SETTING_NOT_SAVED = "Не удалось сохранить настройку";

/**
 * The number to store for the manual skip field's text, unchecked against the
 * range (the reader applies it); undefined for an empty field or one that
 * holds no number, which stores nothing.
 */
export function skipTimeFromField(fieldText: string): number | undefined {
  const text = fieldText.trim();
  if (text === "") return undefined;
  const n = Number(text);
  return Number.isFinite(n) ? n : undefined;
}
