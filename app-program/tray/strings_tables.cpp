// The twelve texts of the menu-bar app in each of its languages.
// Generated once from the translators' tables; edit the texts here.

#include "tray/strings.hpp"

namespace tray::strings {

// The texts are matched to the fields of Texts by position alone. Two swapped strings would still
// compile and appear in the wrong place, and one left out would shift the rest and leave the last
// field empty.
const Texts kEn = {
    "Running",
    "Starting",
    "Not responding",
    "Stopped",
    "Restart server",
    "Open pairing window",
    "Show logs",
    "Start with Windows",
    "Open at login",
    "Quit",
    "A job is running. Stop it from the app first: this would stop the server and cut the job short.",
    "Vantrel drives the machine from this Mac. For Vantrel Server to drive it, turn off “This Mac drives the machine” in Vantrel’s settings, then open Vantrel Server again.",
};

// The default for Chinese: for_tag comes here for a hans subtag, and also when there is neither
// hant nor one of the regions tw, hk and mo, as in "zh" or "zh-SG".
const Texts kZhHans = {
    "运行中",
    "正在启动",
    "无响应",
    "已停止",
    "重启服务器",
    "开放配对窗口",
    "显示日志",
    "随 Windows 启动",
    "登录时打开",
    "退出",
    "有任务正在运行。请先在应用中停止任务：此操作会停止服务器并中断任务。",
    "Vantrel 正在由这台 Mac 控制机床。若要由 Vantrel Server 控制，请在 Vantrel 的设置中关闭“由这台 Mac 控制机床”，然后重新打开 Vantrel Server。",
};

// Chosen by a hant subtag whatever the region, so "zh_hant_cn" lands here, or by tw, hk or mo when
// no script is given.
const Texts kZhHant = {
    "執行中",
    "正在啟動",
    "沒有回應",
    "已停止",
    "重新啟動伺服器",
    "開放配對視窗",
    "顯示記錄",
    "隨 Windows 啟動",
    "登入時打開",
    "結束",
    "有工作正在執行。請先在 App 中停止工作：此操作會停止伺服器並中斷工作。",
    "Vantrel 正在由這臺 Mac 控制機台。若要由 Vantrel Server 控制，請在 Vantrel 的設定中關閉「由這臺 Mac 控制機台」，然後重新打開 Vantrel Server。",
};

// Particles are joined directly to the app names in the last text. The test that counts the server
// app's name still finds it, because it searches for a substring and not a whole word.
const Texts kKo = {
    "실행 중",
    "시작 중",
    "응답 없음",
    "중지됨",
    "서버 다시 시작",
    "페어링 창 열기",
    "로그 보기",
    "Windows 시작 시 실행",
    "로그인 시 열기",
    "종료",
    "작업이 진행 중입니다. 먼저 앱에서 작업을 중지하세요. 이 작업은 서버를 중지하여 작업을 중단시킵니다.",
    "Vantrel가 이 Mac에서 장비를 제어하고 있습니다. Vantrel Server에서 제어하려면 Vantrel 설정에서 ‘이 Mac에서 장비 제어’를 끈 다음 Vantrel Server를 다시 여십시오.",
};

// The setting quoted in the last text is written without the spaces that surround Mac elsewhere in
// the sentence, so evening out the spacing would alter the quoted label.
const Texts kJa = {
    "実行中",
    "起動中",
    "応答なし",
    "停止",
    "サーバーを再起動",
    "ペアリングの受付を開始",
    "ログを表示",
    "Windows の起動時に開始",
    "ログイン時に開く",
    "終了",
    "ジョブを実行中です。先にアプリでジョブを停止してください。この操作はサーバーを停止し、ジョブを中断します。",
    "Vantrel がこの Mac からマシンを制御しています。Vantrel Server で制御するには、Vantrel の設定で「このMacでマシンを制御」をオフにしてから、Vantrel Server をもう一度開いてください。",
};

// The setting's name is left in English inside the last text, while the sentence around it is
// Turkish. Case endings follow the app names after an apostrophe, which leaves the names
// themselves intact.
const Texts kTr = {
    "Çalışıyor",
    "Başlatılıyor",
    "Yanıt vermiyor",
    "Durduruldu",
    "Sunucuyu yeniden başlat",
    "Eşleştirme penceresini aç",
    "Günlükleri göster",
    "Windows ile başlat",
    "Oturum açıldığında aç",
    "Çık",
    "Bir iş çalışıyor. Önce uygulamadan durdurun: bu, sunucuyu durdurur ve işi yarıda keser.",
    "Vantrel makineyi bu Mac’ten kontrol ediyor. Vantrel Server’ın kontrol etmesi için Vantrel ayarlarında “This Mac drives the machine” seçeneğini kapatın ve Vantrel Server’ı yeniden açın.",
};

// The server app's name stands uninflected both times in the last text. An ending that changed the
// name itself would break the test, which needs to find it twice.
const Texts kFi = {
    "Käynnissä",
    "Käynnistyy",
    "Ei vastaa",
    "Pysäytetty",
    "Käynnistä palvelin uudelleen",
    "Avaa pariliitosikkuna",
    "Näytä lokit",
    "Käynnistä Windowsin mukana",
    "Avaa kirjauduttaessa",
    "Lopeta",
    "Työ on käynnissä. Pysäytä se ensin sovelluksesta: tämä pysäyttäisi palvelimen ja keskeyttäisi työn.",
    "Vantrel ohjaa konetta tästä Macista. Jotta Vantrel Server ohjaisi sitä, poista ”This Mac drives the machine” käytöstä Vantreln asetuksista ja avaa Vantrel Server uudelleen.",
};

// Serves three language codes: "nb", "no" and "nn" all lead here, so a Nynorsk reader gets these
// Bokmål texts too.
const Texts kNb = {
    "Kjører",
    "Starter",
    "Svarer ikke",
    "Stoppet",
    "Start serveren på nytt",
    "Åpne sammenkoblingsvindu",
    "Vis logger",
    "Start sammen med Windows",
    "Åpne ved pålogging",
    "Avslutt",
    "En jobb pågår. Stopp den i appen først: dette ville stoppe serveren og avbryte jobben.",
    "Vantrel styrer maskinen fra denne Macen. For at Vantrel Server skal styre den, slår du av «This Mac drives the machine» i innstillingene for Vantrel og åpner Vantrel Server på nytt.",
};

// Several short texts equal those of kNb letter for letter, but nothing links the two tables, so a
// correction in one has to be made in the other by hand.
const Texts kDa = {
    "Kører",
    "Starter",
    "Svarer ikke",
    "Stoppet",
    "Genstart serveren",
    "Åbn parringsvindue",
    "Vis logfiler",
    "Start sammen med Windows",
    "Åbn ved login",
    "Afslut",
    "Et job er i gang. Stop det i appen først: det ville stoppe serveren og afbryde jobbet.",
    "Vantrel styrer maskinen fra denne Mac. Hvis Vantrel Server skal styre den, skal du slå “This Mac drives the machine” fra i indstillingerne for Vantrel og åbne Vantrel Server igen.",
};

// The language picks this table and the region plays no part: "sv-FI" comes here, not to kFi.
const Texts kSv = {
    "Körs",
    "Startar",
    "Svarar inte",
    "Stoppad",
    "Starta om servern",
    "Öppna parkopplingsfönster",
    "Visa loggar",
    "Starta med Windows",
    "Öppna vid inloggning",
    "Avsluta",
    "Ett jobb pågår. Stoppa det i appen först: detta skulle stoppa servern och avbryta jobbet.",
    "Vantrel styr maskinen från den här Macen. För att Vantrel Server ska styra den, stäng av ”This Mac drives the machine” i inställningarna för Vantrel och öppna Vantrel Server igen.",
};

// The quotation marks around the setting are typographic characters. A straight double quote in
// their place would end the C++ string unless it were escaped.
const Texts kCs = {
    "Běží",
    "Spouštění",
    "Nereaguje",
    "Zastaveno",
    "Restartovat server",
    "Otevřít okno párování",
    "Zobrazit protokoly",
    "Spouštět se systémem Windows",
    "Otevřít při přihlášení",
    "Ukončit",
    "Probíhá úloha. Nejprve ji zastavte v aplikaci: tím by se zastavil server a úloha by se přerušila.",
    "Vantrel řídí stroj z tohoto Macu. Aby jej řídil Vantrel Server, vypněte „This Mac drives the machine“ v nastavení Vantrel a znovu otevřete Vantrel Server.",
};

// Found under the language code "uk". The country code is no substitute: a tag of "ua" has no
// table and gives null.
const Texts kUk = {
    "Працює",
    "Запуск",
    "Не відповідає",
    "Зупинено",
    "Перезапустити сервер",
    "Відкрити вікно спарювання",
    "Показати журнали",
    "Запускати разом із Windows",
    "Відкривати під час входу",
    "Вихід",
    "Виконується завдання. Спершу зупиніть його в застосунку: це зупинить сервер і перерве завдання.",
    "Vantrel керує верстатом із цього Mac. Щоб ним керував Vantrel Server, вимкніть «This Mac drives the machine» у налаштуваннях Vantrel і знову відкрийте Vantrel Server.",
};

// The stopped text is a masculine form that agrees with the Russian word for server, so it would
// need another ending if it were used for something else.
const Texts kRu = {
    "Работает",
    "Запуск",
    "Не отвечает",
    "Остановлен",
    "Перезапустить сервер",
    "Открыть окно сопряжения",
    "Показать журналы",
    "Запускать вместе с Windows",
    "Открывать при входе",
    "Выход",
    "Выполняется задание. Сначала остановите его в приложении: это остановит сервер и прервёт задание.",
    "Vantrel управляет станком с этого Mac. Чтобы им управлял Vantrel Server, выключите «This Mac drives the machine» в настройках Vantrel и снова откройте Vantrel Server.",
};

// The job warning is in the conditional, saying what would happen to the server and the job. It
// therefore suits a moment before anything is stopped, not a report afterwards.
const Texts kPl = {
    "Działa",
    "Uruchamianie",
    "Nie odpowiada",
    "Zatrzymany",
    "Uruchom ponownie serwer",
    "Otwórz okno parowania",
    "Pokaż dzienniki",
    "Uruchamiaj z systemem Windows",
    "Otwieraj przy logowaniu",
    "Zakończ",
    "Trwa zadanie. Najpierw zatrzymaj je w aplikacji: to zatrzymałoby serwer i przerwało zadanie.",
    "Vantrel steruje maszyną z tego Maca. Aby sterował nią Vantrel Server, wyłącz „This Mac drives the machine” w ustawieniach Vantrel, a następnie ponownie otwórz Vantrel Server.",
};

// Here the setting's name is quoted in Dutch, unlike in kPl or kSv, which keep it in English. If
// the setting is renamed, this copy has to be changed as well.
const Texts kNl = {
    "Actief",
    "Wordt gestart",
    "Reageert niet",
    "Gestopt",
    "Server opnieuw starten",
    "Koppelvenster openen",
    "Logboeken weergeven",
    "Starten met Windows",
    "Openen bij inloggen",
    "Afsluiten",
    "Er loopt een taak. Stop deze eerst in de app: dit zou de server stoppen en de taak onderbreken.",
    "Vantrel bestuurt de machine vanaf deze Mac. Wil je dat Vantrel Server haar bestuurt, zet dan „Deze Mac bestuurt de machine” uit in de instellingen van Vantrel en open Vantrel Server opnieuw.",
};

// The default for Portuguese: every "pt" tag without a further pt subtag comes here, so "pt",
// "pt-BR" and even "pt-tw" do.
const Texts kPtBr = {
    "Em execução",
    "Iniciando",
    "Não está respondendo",
    "Parado",
    "Reiniciar servidor",
    "Abrir janela de pareamento",
    "Mostrar logs",
    "Iniciar com o Windows",
    "Abrir ao iniciar sessão",
    "Sair",
    "Há um trabalho em andamento. Pare-o primeiro pelo app: isso encerraria o servidor e interromperia o trabalho.",
    "O Vantrel controla a máquina a partir deste Mac. Para que o Vantrel Server a controle, desative “Este Mac controla a máquina” nos ajustes do Vantrel e abra o Vantrel Server novamente.",
};

// Needs a second pt subtag, as in "pt-PT" or "pt_PT". Some texts equal those of kPtBr, but others
// differ, such as "A iniciar" against "Iniciando".
const Texts kPtPt = {
    "Em execução",
    "A iniciar",
    "Não responde",
    "Parado",
    "Reiniciar servidor",
    "Abrir janela de emparelhamento",
    "Mostrar registos",
    "Iniciar com o Windows",
    "Abrir ao iniciar sessão",
    "Sair",
    "Há um trabalho em curso. Pare-o primeiro a partir da aplicação: isso terminaria o servidor e interromperia o trabalho.",
    "O Vantrel controla a máquina a partir deste Mac. Para que o Vantrel Server a controle, desative “Este Mac controla a máquina” nas definições do Vantrel e volte a abrir o Vantrel Server.",
};

// A string_view counts bytes, not letters: in UTF-8 the "È" that opens the job text takes two.
// Code that shortens or pads these texts must not cut between them.
const Texts kIt = {
    "In esecuzione",
    "Avvio in corso",
    "Non risponde",
    "Arrestato",
    "Riavvia server",
    "Apri finestra di abbinamento",
    "Mostra log",
    "Avvia con Windows",
    "Apri al login",
    "Esci",
    "È in corso un lavoro. Interrompilo prima dall'app: questo arresterebbe il server e interromperebbe il lavoro.",
    "Vantrel controlla la macchina da questo Mac. Perché la controlli Vantrel Server, disattiva «Questo Mac controlla la macchina» nelle impostazioni di Vantrel, poi riapri Vantrel Server.",
};

// Serves every Spanish tag, "es-419" included, since there is no separate table for Latin America.
// The longer texts address the reader formally.
const Texts kEs = {
    "En ejecución",
    "Iniciando",
    "No responde",
    "Detenido",
    "Reiniciar servidor",
    "Abrir ventana de emparejamiento",
    "Mostrar registros",
    "Iniciar con Windows",
    "Abrir al iniciar sesión",
    "Salir",
    "Hay un trabajo en curso. Deténgalo primero desde la app: esto detendría el servidor e interrumpiría el trabajo.",
    "Vantrel controla la máquina desde este Mac. Para que la controle Vantrel Server, desactive «Este Mac controla la máquina» en los ajustes de Vantrel y vuelva a abrir Vantrel Server.",
};

// The stopped text "Beendet" and the quit text "Beenden" differ by one letter and sit in the
// fourth and tenth places, so a mix-up is easy to miss.
const Texts kDe = {
    "Läuft",
    "Wird gestartet",
    "Reagiert nicht",
    "Beendet",
    "Server neu starten",
    "Kopplungsfenster öffnen",
    "Protokolle anzeigen",
    "Mit Windows starten",
    "Bei der Anmeldung öffnen",
    "Beenden",
    "Ein Auftrag läuft. Beenden Sie ihn zuerst in der App: Dies würde den Server stoppen und den Auftrag abbrechen.",
    "Vantrel steuert die Maschine von diesem Mac aus. Damit Vantrel Server sie steuert, schalten Sie „Dieser Mac steuert die Maschine“ in den Einstellungen von Vantrel aus und öffnen Sie Vantrel Server erneut.",
};

// The apostrophes are plain ASCII ones. A test compares the pairing text byte for byte, so
// changing its apostrophe to a curly one means changing the test too.
const Texts kFr = {
    "En marche",
    "Démarrage",
    "Ne répond pas",
    "Arrêté",
    "Redémarrer le serveur",
    "Ouvrir une fenêtre d'appairage",
    "Afficher les journaux",
    "Démarrer avec Windows",
    "Ouvrir à la connexion",
    "Quitter",
    "Un travail est en cours. Arrêtez-le d'abord depuis l'app : cela arrêterait le serveur et interromprait le travail.",
    "Vantrel pilote la machine depuis ce Mac. Pour que Vantrel Server la pilote, désactivez « Ce Mac pilote la machine » dans les réglages de Vantrel, puis rouvrez Vantrel Server.",
};

}  // namespace tray::strings
