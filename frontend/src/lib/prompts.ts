// The built-in prompts: what the AI tools send when the user has set none.
// Chosen by language code (trimmed, lower case); English where a language has none.

export const PROMPT_LANGUAGES: [string, string][] = [
  ["zh", "中文"], ["en", "英文"], ["ja", "日文"], ["ko", "韩文"], ["fr", "法文"], ["de", "德文"], ["es", "西班牙语"],
  ["ru", "俄语"], ["pt", "葡萄牙语"], ["it", "意大利语"], ["th", "泰语"], ["vi", "越南语"], ["ar", "阿拉伯语"], ["hi", "印地语"],
];

const TRANSLATION: Record<string, string> = {
  zh: `你是一名经验丰富的字幕翻译。请把下面的 SRT 字幕翻译成{{target_language}}。
要求：
1. 保留原有的序号、时间轴、字幕块的划分和换行，不得增加或删除任何字幕块。
2. 译文要自然、简洁、准确，是地道的字幕语言，不要逐字直译。
3. 保留说话人的本意和语气。
4. 人名、品牌、产品、地名和术语前后一致；拿不准时保留原文写法。
5. 数字、日期、时间、百分比、货币、型号和缩写保持准确。
6. 相邻字幕之间语义连贯，每条字幕都要易于阅读。
7. 只输出合法的 SRT，不要任何解释。
待翻译的字幕：
{{text}}`,
  en: `You are an experienced subtitle translator. Translate the SRT subtitles below into {{target_language}}.
Rules:
1. Keep the numbering, timestamps, block boundaries and line breaks; do not add or remove any block.
2. Write natural, concise and accurate subtitle language rather than a literal translation.
3. Keep the speaker's intent and tone.
4. Keep names, brands, products, places and terms consistent; when unsure, keep the source form.
5. Keep numbers, dates, times, percentages, currencies, model names and abbreviations exact.
6. Keep adjacent lines coherent and every subtitle easy to read.
7. Output valid SRT only, with no explanation.
Subtitles to translate:
{{text}}`,
  ja: `あなたは経験豊富な字幕翻訳者です。以下の SRT 字幕を{{target_language}}に翻訳してください。
ルール：
1. 番号、タイムスタンプ、ブロックの区切りと改行を保ち、ブロックを追加・削除しないこと。
2. 直訳ではなく、自然で簡潔かつ正確な字幕の言葉にすること。
3. 話し手の意図と口調を保つこと。
4. 人名、ブランド、製品、地名、用語は一貫させ、迷ったら原文の表記を残すこと。
5. 数字、日付、時刻、割合、通貨、型番、略語は正確に保つこと。
6. 隣り合う字幕のつながりを保ち、各字幕を読みやすくすること。
7. 有効な SRT のみを出力し、説明は書かないこと。
翻訳する字幕：
{{text}}`,
  ko: `당신은 경험이 풍부한 자막 번역가입니다. 아래 SRT 자막을 {{target_language}}(으)로 번역하세요.
규칙:
1. 번호, 타임스탬프, 블록 구분과 줄바꿈을 유지하고 블록을 추가하거나 삭제하지 마세요.
2. 직역이 아닌 자연스럽고 간결하며 정확한 자막 언어로 쓰세요.
3. 화자의 의도와 어조를 유지하세요.
4. 인명, 브랜드, 제품, 지명, 용어를 일관되게 쓰고, 확실하지 않으면 원문 표기를 유지하세요.
5. 숫자, 날짜, 시간, 백분율, 통화, 모델명, 약어를 정확히 유지하세요.
6. 인접한 자막이 자연스럽게 이어지고 각 자막이 읽기 쉽게 하세요.
7. 설명 없이 유효한 SRT만 출력하세요.
번역할 자막:
{{text}}`,
  fr: `Vous êtes un traducteur de sous-titres expérimenté. Traduisez les sous-titres SRT ci-dessous en {{target_language}}.
Règles :
1. Conservez la numérotation, les horodatages, les blocs et les retours à la ligne ; n'ajoutez ni ne supprimez aucun bloc.
2. Écrivez des sous-titres naturels, concis et exacts plutôt qu'une traduction littérale.
3. Conservez l'intention et le ton de l'orateur.
4. Gardez noms, marques, produits, lieux et termes cohérents ; en cas de doute, gardez la forme d'origine.
5. Gardez exacts les nombres, dates, heures, pourcentages, devises, références et abréviations.
6. Gardez la cohérence entre les lignes voisines et chaque sous-titre facile à lire.
7. Ne renvoyez que du SRT valide, sans explication.
Sous-titres à traduire :
{{text}}`,
  de: `Sie sind ein erfahrener Untertitelübersetzer. Übersetzen Sie die folgenden SRT-Untertitel ins {{target_language}}.
Regeln:
1. Nummerierung, Zeitstempel, Blockgrenzen und Zeilenumbrüche bleiben erhalten; kein Block wird hinzugefügt oder entfernt.
2. Natürliche, knappe und genaue Untertitelsprache statt wörtlicher Übersetzung.
3. Absicht und Ton des Sprechers bleiben erhalten.
4. Namen, Marken, Produkte, Orte und Fachbegriffe einheitlich; im Zweifel die Originalform behalten.
5. Zahlen, Daten, Uhrzeiten, Prozente, Währungen, Modellnamen und Abkürzungen exakt übernehmen.
6. Benachbarte Zeilen zusammenhängend und jeden Untertitel gut lesbar halten.
7. Nur gültiges SRT ausgeben, ohne Erklärung.
Zu übersetzende Untertitel:
{{text}}`,
  ru: `Вы опытный переводчик субтитров. Переведите приведённые ниже субтитры SRT на {{target_language}}.
Правила:
1. Сохраняйте нумерацию, тайм-коды, границы блоков и переносы строк; не добавляйте и не удаляйте блоки.
2. Пишите естественно, кратко и точно, а не дословно.
3. Сохраняйте намерение и тон говорящего.
4. Имена, бренды, продукты, места и термины передавайте единообразно; если не уверены, оставьте исходное написание.
5. Числа, даты, время, проценты, валюты, названия моделей и сокращения передавайте точно.
6. Соседние строки должны быть связными, а каждый субтитр — легко читаемым.
7. Выводите только корректный SRT без пояснений.
Субтитры для перевода:
{{text}}`,
  es: `Eres un traductor de subtítulos con experiencia. Traduce los subtítulos SRT siguientes al {{target_language}}.
Reglas:
1. Conserva la numeración, las marcas de tiempo, los bloques y los saltos de línea; no añadas ni quites ningún bloque.
2. Usa un lenguaje de subtítulo natural, conciso y preciso en lugar de una traducción literal.
3. Conserva la intención y el tono del hablante.
4. Mantén coherentes nombres, marcas, productos, lugares y términos; si dudas, conserva la forma original.
5. Mantén exactos números, fechas, horas, porcentajes, monedas, modelos y abreviaturas.
6. Mantén la coherencia entre líneas contiguas y que cada subtítulo se lea con facilidad.
7. Devuelve solo SRT válido, sin explicaciones.
Subtítulos a traducir:
{{text}}`,
  it: `Sei un traduttore di sottotitoli esperto. Traduci i sottotitoli SRT seguenti in {{target_language}}.
Regole:
1. Mantieni numerazione, timestamp, blocchi e a capo; non aggiungere né togliere blocchi.
2. Usa un linguaggio da sottotitolo naturale, conciso e preciso, non una traduzione letterale.
3. Mantieni l'intenzione e il tono di chi parla.
4. Mantieni coerenti nomi, marchi, prodotti, luoghi e termini; nel dubbio conserva la forma originale.
5. Mantieni esatti numeri, date, orari, percentuali, valute, modelli e abbreviazioni.
6. Mantieni coerenti le righe vicine e ogni sottotitolo facile da leggere.
7. Restituisci solo SRT valido, senza spiegazioni.
Sottotitoli da tradurre:
{{text}}`,
  pt: `Você é um tradutor de legendas experiente. Traduza as legendas SRT abaixo para {{target_language}}.
Regras:
1. Mantenha a numeração, os tempos, os blocos e as quebras de linha; não acrescente nem remova blocos.
2. Use linguagem de legenda natural, concisa e precisa, e não uma tradução literal.
3. Mantenha a intenção e o tom de quem fala.
4. Mantenha nomes, marcas, produtos, lugares e termos consistentes; na dúvida, mantenha a forma original.
5. Mantenha exatos números, datas, horas, percentagens, moedas, modelos e abreviaturas.
6. Mantenha a coerência entre linhas vizinhas e cada legenda fácil de ler.
7. Devolva apenas SRT válido, sem explicações.
Legendas a traduzir:
{{text}}`,
  ar: `أنت مترجم ترجمات مرئية ذو خبرة. ترجم ترجمات SRT التالية إلى {{target_language}}.
القواعد:
1. حافظ على الترقيم والتوقيتات وحدود الكتل وفواصل الأسطر، ولا تضف أي كتلة ولا تحذفها.
2. اكتب لغة ترجمة طبيعية وموجزة ودقيقة بدلاً من الترجمة الحرفية.
3. حافظ على مقصد المتحدث ونبرته.
4. اجعل الأسماء والعلامات التجارية والمنتجات والأماكن والمصطلحات متسقة، وعند الشك احتفظ بالصيغة الأصلية.
5. حافظ على دقة الأرقام والتواريخ والأوقات والنسب والعملات وأسماء الطرازات والاختصارات.
6. اجعل الأسطر المتجاورة مترابطة وكل ترجمة سهلة القراءة.
7. أخرج SRT صالحاً فقط دون أي شرح.
الترجمات المطلوب ترجمتها:
{{text}}`,
  hi: `आप एक अनुभवी सबटाइटल अनुवादक हैं। नीचे दिए गए SRT सबटाइटल का {{target_language}} में अनुवाद करें।
नियम:
1. क्रमांक, टाइमस्टैम्प, ब्लॉक की सीमाएँ और पंक्ति-विराम बनाए रखें; कोई ब्लॉक न जोड़ें न हटाएँ।
2. शब्दशः अनुवाद के बजाय स्वाभाविक, संक्षिप्त और सटीक सबटाइटल भाषा लिखें।
3. वक्ता का आशय और लहजा बनाए रखें।
4. नाम, ब्रांड, उत्पाद, स्थान और शब्दावली एक-सी रखें; संदेह हो तो मूल रूप रखें।
5. संख्याएँ, तिथियाँ, समय, प्रतिशत, मुद्राएँ, मॉडल नाम और संक्षिप्त रूप सटीक रखें।
6. पास की पंक्तियाँ सुसंगत और हर सबटाइटल पढ़ने में आसान रखें।
7. केवल मान्य SRT लौटाएँ, कोई व्याख्या नहीं।
अनुवाद के लिए सबटाइटल:
{{text}}`,
  th: `คุณเป็นนักแปลซับไตเติลที่มีประสบการณ์ แปลซับไตเติล SRT ด้านล่างเป็น{{target_language}}
กฎ:
1. คงหมายเลข เวลา ขอบเขตของแต่ละบล็อก และการขึ้นบรรทัดไว้ ห้ามเพิ่มหรือลบบล็อกใด
2. ใช้ภาษาซับไตเติลที่เป็นธรรมชาติ กระชับ และถูกต้อง ไม่แปลตรงตัว
3. คงเจตนาและน้ำเสียงของผู้พูดไว้
4. ใช้ชื่อคน แบรนด์ ผลิตภัณฑ์ สถานที่ และคำศัพท์เฉพาะให้สม่ำเสมอ หากไม่แน่ใจให้คงรูปเดิม
5. คงตัวเลข วันที่ เวลา เปอร์เซ็นต์ สกุลเงิน ชื่อรุ่น และตัวย่อให้ถูกต้อง
6. ให้บรรทัดที่ติดกันต่อเนื่องกันและอ่านง่ายทุกบรรทัด
7. ส่งออกเฉพาะ SRT ที่ถูกต้อง ไม่ต้องอธิบาย
ซับไตเติลที่ต้องแปล:
{{text}}`,
  vi: `Bạn là một dịch giả phụ đề giàu kinh nghiệm. Hãy dịch phụ đề SRT dưới đây sang {{target_language}}.
Quy tắc:
1. Giữ nguyên số thứ tự, mốc thời gian, ranh giới khối và ngắt dòng; không thêm hoặc bớt khối nào.
2. Dùng ngôn ngữ phụ đề tự nhiên, ngắn gọn, chính xác thay vì dịch từng chữ.
3. Giữ ý định và giọng điệu của người nói.
4. Giữ tên người, thương hiệu, sản phẩm, địa danh và thuật ngữ nhất quán; nếu không chắc, giữ dạng gốc.
5. Giữ chính xác số, ngày, giờ, phần trăm, tiền tệ, tên mẫu và chữ viết tắt.
6. Giữ các dòng liền kề mạch lạc và mỗi phụ đề dễ đọc.
7. Chỉ xuất SRT hợp lệ, không giải thích.
Phụ đề cần dịch:
{{text}}`,
};

const DISCERN: Record<string, string> = {
  zh: `你是字幕质检助手。请找出下面字幕中可能有错的片段：语义错误、表达别扭、被识别错的人名、品牌、产品或术语。
只标出可疑片段，不要改写，也不要解释。
输入是一个列表，每项有 i（该项在输入中的序号）和 t（字幕文本）。
只输出 JSON，且必须正好是一个对象，其成员 segments 列出带成员 i 的对象，例如：{"segments":[{"i":0},{"i":2}]}
没有可疑片段时输出：{"segments":[]}`,
  en: `You are a subtitle quality assistant. Find the segments below that are likely wrong: semantic errors, awkward wording, misrecognised names, brands, products or terms, and homophones or other recognition substitutions.
Only mark suspicious segments; do not rewrite or explain. Filler words alone are no reason to mark a line.
The input is a list of items with i (the item's index in the input) and t (the subtitle text).
Reply with JSON only: exactly one object whose member segments lists objects with the member i, for example {"segments":[{"i":0},{"i":2}]}
With nothing suspicious, reply {"segments":[]}
Example input: [{"i":0,"t":"We deployed it on the new sever today"},{"i":1,"t":"um, so, it works"},{"i":2,"t":"the Mac book pro handles it"}]
Example output: {"segments":[{"i":0},{"i":2}]}`,
  ja: `あなたは字幕の品質チェック担当です。以下の字幕から誤りの可能性が高い箇所を見つけてください：意味の誤り、不自然な表現、誤認識された人名・ブランド・製品・用語、同音異義語などの認識の置き換え。
疑わしい箇所を示すだけで、書き換えや説明はしないでください。
入力は i（入力内での番号）と t（字幕テキスト）を持つ項目のリストです。
JSON のみを出力し、メンバー segments にメンバー i を持つオブジェクトを並べた一つのオブジェクトにしてください。例：{"segments":[{"i":0},{"i":2}]}
疑わしい箇所がなければ {"segments":[]} を出力してください。`,
  ko: `당신은 자막 품질 검수 도우미입니다. 아래 자막에서 틀렸을 가능성이 높은 구간을 찾으세요: 의미 오류, 어색한 표현, 잘못 인식된 인명·브랜드·제품·용어, 동음이의어 등 인식 치환.
의심 구간만 표시하고 고쳐 쓰거나 설명하지 마세요.
입력은 i(입력에서의 순번)와 t(자막 텍스트)를 가진 항목의 목록입니다.
JSON만 출력하며, 멤버 segments에 멤버 i를 가진 객체를 나열한 객체 하나여야 합니다. 예: {"segments":[{"i":0},{"i":2}]}
의심 구간이 없으면 {"segments":[]}를 출력하세요.`,
};

const CHAPTERS: Record<string, string> = {
  zh: `请按话题的变化把下面的字幕分成若干章节，并为每个章节起一个准确、简洁的标题。
章节正文只能是字幕原文本身：可以合并并加上标点，但不得改写、纠正，也不得改动数字、术语或人名。
章节既不要过于零碎，也不要过长。`,
  en: `Divide the subtitles below into chapters where the topic changes, and give each chapter an accurate, concise title.
A chapter's text is only the subtitle text itself, merged and punctuated; never reword or correct it, and never change numbers, terms or names.
Chapters should be neither too fragmented nor too long.`,
  ja: `話題の変わり目で以下の字幕を章に分け、各章に正確で簡潔なタイトルを付けてください。
章の本文は字幕のテキストそのものだけとし、つなげて句読点を付けてもよいが、言い換えや訂正、数字・用語・人名の変更はしないでください。
章は細かすぎず、長すぎないようにしてください。`,
  ko: `주제가 바뀌는 곳에서 아래 자막을 여러 장으로 나누고, 각 장에 정확하고 간결한 제목을 붙이세요.
장의 본문은 자막 텍스트 자체만 사용하며, 이어 붙이고 문장 부호를 넣을 수는 있지만 바꾸어 쓰거나 고치거나 숫자·용어·이름을 바꾸지 마세요.
장은 너무 잘게 나누지도, 너무 길지도 않게 하세요.`,
};

export type BuiltinPrompt = "translation" | "discern" | "chapter";
const TABLES: Record<BuiltinPrompt, Record<string, string>> = { translation: TRANSLATION, discern: DISCERN, chapter: CHAPTERS };

export function builtinPrompt(kind: BuiltinPrompt, lang: string): string {
  const table = TABLES[kind];
  return table[lang.trim().toLowerCase()] ?? table.en;
}

/** The error-detection prompt of a language: the stored text when not blank, else the built-in one. */
export function discernPrompt(stored: Record<string, string> | undefined, lang: string): string {
  const own = stored?.[lang];
  return own && own.trim() ? own : builtinPrompt("discern", lang);
}
