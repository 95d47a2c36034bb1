async function main() {
  const list = await fetch("/list-api");
  const names = JSON.parse(await list.text());
  for (const name of names) {
    const line = document.createElement("div");
    line.id = name;
    line.textContent = name;
    line.style.color = "grey";
    document.body.appendChild(line);
    fetch("/api/" + name).then(async (answer) => {
      const text = await answer.text();
      const outcome = document.createElement("pre");
      const result = JSON.parse(text);
      if ("Error" in result) {
        line.style.color = "red";
        outcome.textContent = result.Error + "\n" + JSON.stringify(result.Help);
      } else {
        line.style.color = "green";
        outcome.textContent = "OK";
      }
      line.appendChild(outcome);
    });
  }
}

main();
